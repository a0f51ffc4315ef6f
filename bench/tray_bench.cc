// The tray process at rest: the real `zelor-fenwa --tray` with its GTK icon
// on a private Xvfb display (a stand-in owns the tray selection), polling
// the dashboard it started, measured over one minute after a warm-up.
// Counters: resident memory at the end and its peak, its proportional share
// and its private part (MB), CPU time as a percentage of one core.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/process_helpers.h"
#include "tests/xvfb_posix.h"

// Last: its macros would break the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;

// A 2x2 RGBA PNG for both icon images.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06"
    "\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\x10\x50\x30\xf8\x0f\xc2\x0c\x30"
    "\x06\x00\x2b\xb4\x05\x7d\x5d\xb2\x6f\x42\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using zf::testing::free_port;

// utime + stime in clock ticks; VmRSS, VmHWM, the proportional share of
// the pages (shared library pages divided among their users) and the
// private pages, in kB.
struct Sample {
  long long ticks = 0;
  long long rss_kb = 0;
  long long peak_kb = 0;
  long long pss_kb = 0;
  long long private_kb = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) s.ticks = std::stoll(field);
    if (i == 15) s.ticks += std::stoll(field);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.peak_kb = std::stoll(line.substr(6));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    if (name == "Pss") s.pss_kb = std::stoll(line.substr(colon + 1));
    if (name == "Private_Clean" || name == "Private_Dirty") s.private_kb += std::stoll(line.substr(colon + 1));
  }
  return s;
}

void BM_TrayProcessOneMinuteAtRest(benchmark::State& state) {
  char pattern[] = "/tmp/zelor-tray-bench-XXXXXX";
  fs::path root = mkdtemp(pattern);
  // A packaged layout, so that the icon images come from this tree.
  fs::path binary = root / "bin" / "zelor-fenwa";
  fs::create_directories(binary.parent_path());
  fs::copy_file(ZELOR_BINARY, binary);
  write(root / "share" / "zelor-fenwa" / "release.json", R"({"version": "2.6.0", "channel": "stable"})");
  for (const char* name : {"tray-active.png", "tray-inactive.png"})
    write(root / "share" / "zelor-fenwa" / "static" / "branding" / name, kPng);

  zf::testing::Xvfb xvfb;
  const std::string& display = xvfb.display();
  Display* x = XOpenDisplay(display.c_str());
  Window owner = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False), owner, CurrentTime);
  XSync(x, False);

  pid_t tray = fork();
  if (tray == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    setenv("DISPLAY", display.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    setenv("ZELOR_DATA_DIR", (root / "data").c_str(), 1);
    setenv("ZELOR_PORT", std::to_string(free_port()).c_str(), 1);
    // The dashboard it starts simulates monitoring: no monitor, watchdog or
    // update traffic.
    setenv("ZELOR_DEMO_MODE", "1", 1);
    setenv("ZELOR_SKIP_STARTUP", "1", 1);
    unsetenv("ZELOR_DB_PATH");
    execl(binary.c_str(), binary.c_str(), "--tray", static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(tray, tray);

  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (auto _ : state) {
    Sample before = sample(tray);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    Sample after = sample(tray);
    double ticks = static_cast<double>(after.ticks - before.ticks);
    state.counters["cpu_percent_of_one_core"] = 100.0 * ticks / static_cast<double>(sysconf(_SC_CLK_TCK)) / 60.0;
    state.counters["rss_mb"] = static_cast<double>(after.rss_kb) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(after.peak_kb) / 1024.0;
    state.counters["pss_mb"] = static_cast<double>(after.pss_kb) / 1024.0;
    state.counters["private_mb"] = static_cast<double>(after.private_kb) / 1024.0;
    if (waitpid(tray, nullptr, WNOHANG) == tray) state.SkipWithError("the tray ended early");
  }

  kill(-tray, SIGKILL);
  waitpid(tray, nullptr, 0);
  XCloseDisplay(x);
  fs::remove_all(root);
}
BENCHMARK(BM_TrayProcessOneMinuteAtRest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
