// Supervision of the monitor process from the dashboard: whether one runs
// (own child or found through the PID file), starting and stopping it, the
// connectivity probe and the watchdog. Callable from any request thread and
// from the watchdog; starts within this process run one at a time, and the
// monitor's own single-instance lock settles those of other processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zf::dashboard {

// Demonstration mode: ZELOR_DEMO_MODE is exactly "1". Read once per process.
bool DEMO_MODE();

// `.monitor_bug.pid` in the data directory (written by the monitor only).
std::filesystem::path pid_file();

// Whether a monitor runs; deletes a stale or unreadable PID file.
bool monitor_running();
// Starts the monitor unless one runs. Without a connected account it only
// records the reason in monitor_last_error. Throws when the log files or
// the process cannot be opened or started.
void start_monitor();
// Stops the running monitor: the own child by a termination request (killed
// after 5 s), otherwise the process named by the PID file (50 checks, 0.1 s
// apart, then the file is removed).
void stop_monitor();

// Whether a TCP connection to the Telegram Bot API host on port 443 opens
// within 3 seconds. The host is fixed.
bool internet_available();
// The same probe against any address; for the fixed probe and for tests.
bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether a Telegram client (a login operation, when no monitor runs) holds
// the shared session right now; the watchdog starts no monitor meanwhile.
bool login_in_progress();

// Starts the "zelor-watchdog" thread once per process (never in
// demonstration mode).
void start_watchdog();

}  // namespace zf::dashboard
