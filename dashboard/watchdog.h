// The watchdog: its cycle as a plain function over its dependencies, so that
// its decisions are testable without clocks, sockets or processes, and its
// loop over an Env, so that its period is a test's advance().
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "monitor/supervisor.h"
#include "platform/env.h"
#include "platform/stop_flag.h"

namespace zf::dashboard {

struct WatchdogDeps {
  std::function<bool()> internet_available;
  std::function<bool()> monitoring_enabled;
  std::function<bool()> login_in_progress;
  std::function<bool()> monitor_running;
  std::function<void()> start_monitor;
  std::function<void(std::string_view type, std::string_view message)> log_event;
};

struct WatchdogState {
  std::optional<bool> previous_online;  // absent before the first cycle
};

// One cycle: notes a change of connectivity as an "internet" event and
// restarts a missing monitor while monitoring is enabled and online. A
// login operation holding the Telegram session defers the restart.
void watchdog_cycle(WatchdogState& state, const WatchdogDeps& deps);

inline constexpr std::chrono::milliseconds kWatchdogPeriod = std::chrono::seconds(15);

// Cycles until `stop` is set, the first at once, then one per `period`. A
// failed cycle (a busy database, a process that cannot start) is reported on
// standard error and the next one tries again.
void watchdog_loop(platform::Env& env, const WatchdogDeps& deps, const platform::StopFlag& stop,
                   std::chrono::milliseconds period = kWatchdogPeriod);

// The real dependencies over `supervisor`: the store's settings and events,
// the Bot API probe, and the Telegram session in `session_dir`.
WatchdogDeps watchdog_deps(monitor::Supervisor& supervisor, std::filesystem::path session_dir);

}  // namespace zf::dashboard
