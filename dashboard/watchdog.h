// The watchdog's cycle as a plain function over its dependencies, so that
// its decisions are testable without clocks, sockets or processes.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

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

}  // namespace zf::dashboard
