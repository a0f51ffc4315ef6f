# The README's commands. Every target sets up what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
WINDOWS_DIR ?= build-windows

.PHONY: setup build run demo test bench clean windows windows-package

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELOR_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/zelor-fenwa

demo: build
	ZELOR_DEMO_MODE=1 $(BUILD_DIR)/zelor-fenwa --dashboard

# The Linux suite, then the Windows one under Wine with one Wine server for
# the run. That server serialises every Wine process: at -j 8 the suite ends
# sooner but tests with bounded waits start missing them; -j 4 is safe.
# On a loaded machine Wine now and then fails a start before the program's
# main (no output at all, in about 10 ms): a failed Windows test is run once
# more, and the suite fails only on a test that fails twice. The Linux suite
# gets no second run.
WINDOWS_TEST_JOBS ?= 4
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory windows
	cd $(WINDOWS_DIR) && $(CURDIR)/scripts/wine-session.sh wine-prefix \
	  ctest --output-on-failure -j $(WINDOWS_TEST_JOBS) --timeout 300 --repeat until-pass:2

bench: build
	$(BUILD_DIR)/zelor-bench

PACKAGE_VERSION := $(or $(ZELOR_BUILD_VERSION),2.6.0)
PACKAGE_CHANNEL := $(or $(ZELOR_BUILD_CHANNEL),stable)

# The Windows cross build (mingw-w64; run under Wine): its own setup, its
# libraries built into $(WINDOWS_DIR)/sysroot, and the executable, the test
# binary and the fake libtdjson DLL.
windows:
	@ZELOR_WINDOWS_BUILD=$(WINDOWS_DIR) JOBS=$(JOBS) scripts/setup-windows.sh
	@cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
	  -DZELOR_WINDOWS_BUILD=$(abspath $(WINDOWS_DIR)) -DCMAKE_BUILD_TYPE=Release -DZELOR_WERROR=$(WERROR) \
	  -DZELOR_BUILD_BENCH=OFF -DZELOR_BUILD_VERSION=$(PACKAGE_VERSION) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The per-user installer, build-windows/Zelor-Fenwa-Setup-<version>.exe, with
# the version and channel of ZELOR_BUILD_VERSION and ZELOR_BUILD_CHANNEL and
# TDLib's JSON library from TDJSON_DLL, by default the npm package
# @prebuilt-tdlib/win32-x64 at the version package-lock.json pins, fetched
# for Windows (scripts/windows-tdlib.sh); the DLLs it imports that Windows
# does not provide are taken from beside it.
TDJSON_DLL ?=
windows-package: windows
	@tdjson="$(TDJSON_DLL)"; \
	if [ -z "$$tdjson" ]; then tdjson=$$(scripts/windows-tdlib.sh $(WINDOWS_DIR)/tdlib) || exit 1; fi; \
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target zelor-release-writer zelor_ca_bundle && \
	scripts/windows-package.sh --exe $(WINDOWS_DIR)/zelor-fenwa.exe --tdjson "$$tdjson" \
	  --icon $(WINDOWS_DIR)/windows-icons/app-icon.ico \
	  --release-writer $(WINDOWS_DIR)/zelor-release-writer.exe --ca-bundle $(WINDOWS_DIR)/resources-gen/cacert.pem \
	  --version $(PACKAGE_VERSION) --channel $(PACKAGE_CHANNEL) --prefix $(WINDOWS_DIR)/wine-prefix \
	  --out $(WINDOWS_DIR)/Zelor-Fenwa-Setup-$(PACKAGE_VERSION).exe


clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_DIR)
