#include "dashboard/watchdog.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "dashboard/supervision.h"
#include "dashboard/test_hooks.h"
#include "platform/thread_name.h"
#include "storage/storage.h"

namespace zf::dashboard {

void watchdog_cycle(WatchdogState& state, const WatchdogDeps& deps) {
  bool online = deps.internet_available();
  if (state.previous_online && *state.previous_online != online) {
    deps.log_event("internet", online ? "A internet voltou. O monitoramento será retomado."
                                      : "A internet foi interrompida. Aguardando a conexão voltar.");
  }
  state.previous_online = online;
  if (deps.monitoring_enabled() && online && !deps.monitor_running() && !deps.login_in_progress()) {
    deps.log_event("monitor", "O monitor parou e foi reiniciado automaticamente.");
    deps.start_monitor();
  }
}

namespace {

// The dependencies of the running dashboard.
WatchdogDeps live_watchdog_deps() {
  return {
      .internet_available = [] { return internet_available(); },
      .monitoring_enabled = [] { return storage::get_setting("monitor_enabled", "1") == "1"; },
      .login_in_progress = [] { return login_in_progress(); },
      .monitor_running = [] { return monitor_running(); },
      .start_monitor = [] { start_monitor(); },
      .log_event = [](std::string_view type, std::string_view message) { storage::log_system_event(type, message); },
  };
}

std::atomic<bool> watchdog_started{false};

[[noreturn]] void watchdog_loop() {
  platform::name_this_thread("zelor-watchdog");
  auto period = test_hooks::watchdog_period().value_or(std::chrono::seconds(15));
  WatchdogState state;
  WatchdogDeps deps = live_watchdog_deps();
  for (;;) {
    // A failed cycle (a busy database, a process that cannot start) is
    // reported and the next cycle tries again.
    try {
      watchdog_cycle(state, deps);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "zelor-watchdog: ciclo falhou: %s\n", error.what());
    }
    std::this_thread::sleep_for(period);
  }
}

}  // namespace

void start_watchdog() {
  if (DEMO_MODE()) return;
  if (watchdog_started.exchange(true)) return;
  std::thread(watchdog_loop).detach();
}

}  // namespace zf::dashboard
