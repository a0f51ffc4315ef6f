/*
 * Watches connectivity and the monitor from one detached thread. start_watchdog() builds the real
 * dependencies and runs watchdog_loop(), which alternates watchdog_cycle() with a wait; the last
 * connectivity seen is the only state carried between cycles.
 */
#include "dashboard/watchdog.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>

#include "dashboard/supervision.h"
#include "dashboard/test_hooks.h"
#include "platform/thread_name.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "system/connectivity.h"
#include "telegram/telegram_session.h"

namespace zf::dashboard {

void watchdog_cycle(WatchdogState& state, const WatchdogDeps& deps) {
  bool online = deps.internet_available();
  // The first cycle has nothing to compare with, so starting offline logs no event.
  if (state.previous_online && *state.previous_online != online) {
    deps.log_event("internet", online ? "A internet voltou. O monitoramento será retomado."
                                      : "A internet foi interrompida. Aguardando a conexão voltar.");
  }
  // Stored only after the event is logged: if log_event throws, the old value stays and the next
  // cycle compares against it again.
  state.previous_online = online;
  if (deps.monitoring_enabled() && online && !deps.monitor_running() && !deps.login_in_progress()) {
    deps.log_event("monitor", "O monitor parou e foi reiniciado automaticamente.");
    deps.start_monitor();
  }
}

void watchdog_loop(platform::Env& env, const WatchdogDeps& deps, const platform::StopFlag& stop,
                   std::chrono::milliseconds period) {
  // Lives outside the loop, so a failed cycle does not lose the last known connectivity.
  WatchdogState state;
  do {
    try {
      watchdog_cycle(state, deps);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "zelor-watchdog: ciclo falhou: %s\n", error.what());
    }
  } while (!env.wait(stop, period));
}

// The callbacks hold `supervisor` by reference, so it must outlive them; session_dir is copied
// into its callback.
WatchdogDeps watchdog_deps(monitor::Supervisor& supervisor, std::filesystem::path session_dir) {
  return {
      .internet_available =
          [] {
            if (auto target = probe_target())
              return system::tcp_connect_probe(target->first, target->second, std::chrono::seconds(3));
            return system::internet_available();
          },
      .monitoring_enabled = [] { return storage::monitoring_enabled(); },
      .login_in_progress = [session_dir] { return monitor::login_in_progress(session_dir); },
      .monitor_running = [&supervisor] { return supervisor.running(); },
      .start_monitor = [&supervisor] { supervisor.start(); },
      .log_event = [](std::string_view type, std::string_view message) { storage::log_system_event(type, message); },
  };
}

namespace {

std::atomic<bool> watchdog_started{false};

}  // namespace

void start_watchdog() {
  if (demo_mode()) return;
  // exchange() sets the flag and returns its old value in one step, so of two simultaneous callers
  // only one starts the thread.
  if (watchdog_started.exchange(true)) return;
  std::thread([] {
    platform::name_this_thread("zelor-watchdog");
    // Nothing sets this flag, so the loop runs until the process ends.
    static const platform::StopFlag never;
    watchdog_loop(process_env(), watchdog_deps(supervisor(), telegram::session_dir()), never);
  }).detach();
}

}  // namespace zf::dashboard
