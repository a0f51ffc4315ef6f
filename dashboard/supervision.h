// The dashboard process's supervision of the monitor: one monitor::Supervisor
// over the data directory and the Env that run_dashboard was given, reached
// by the routes through the calls below (none takes arguments), and the
// demonstration flag that turns it all off.
#pragma once

#include "dashboard/process_env.h"
#include "monitor/supervisor.h"

namespace zf::dashboard {

// This process's supervisor (built on first use).
monitor::Supervisor& supervisor();

// As monitor::Supervisor, except that in demonstration mode nothing starts
// or stops, and "running" is simulated from the settings (an account and
// monitoring enabled).
bool monitor_running();
void start_monitor();
void stop_monitor();

// Starts the "zelor-watchdog" thread once per process (never in
// demonstration mode).
void start_watchdog();

}  // namespace zf::dashboard
