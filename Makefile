# The README's commands. Every target sets up what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)

.PHONY: setup build run demo test bench clean

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELOR_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/zelor-fenwa

demo: build
	ZELOR_DEMO_MODE=1 $(BUILD_DIR)/zelor-fenwa --dashboard

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	$(BUILD_DIR)/zelor-bench

clean:
	rm -rf $(BUILD_DIR)
