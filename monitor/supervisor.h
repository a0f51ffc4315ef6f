// Supervision of the monitor process: whether one runs (this supervisor's
// own child, or the process named by the PID file), starting and stopping
// it. Every spawn, signal, wait and clock read goes through the Env, so the
// 5-second stop and the 50 checks run in tests without real time. Callable
// from any thread: starts run one at a time, and the monitor's own
// single-instance lock settles those of other processes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/stop_flag.h"

namespace zf::monitor {

// `.monitor_bug.pid` in `data_dir` (written by the monitor only).
std::filesystem::path pid_file(const std::filesystem::path& data_dir);

// Whether a Telegram client (a login operation, when no monitor runs) holds
// the session in `session_dir` right now.
bool login_in_progress(const std::filesystem::path& session_dir);

class Supervisor {
 public:
  struct Options {
    std::filesystem::path data_dir;    // PID file, log files, working directory
    std::vector<std::string> command;  // starts one monitor process
  };
  Supervisor(platform::Env& env, Options options);
  // Waits for the reapers it started (they stop at once).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Whether a monitor runs; deletes a stale or unreadable PID file.
  bool running();
  // Starts the monitor unless one runs. Without a connected account it only
  // records the reason in monitor_last_error. Throws when the log files or
  // the process cannot be opened or started.
  void start();
  // Stops the running monitor: the own child by a termination request
  // (killed after 5 s), otherwise the process named by the PID file (50
  // checks, 0.1 s apart, then the file is removed).
  void stop();

 private:
  class OwnChild;
  struct Reaper {
    std::thread thread;
    std::shared_ptr<platform::StopFlag> done;
  };
  std::shared_ptr<OwnChild> current(std::shared_ptr<OwnChild>& slot);
  void replace(std::shared_ptr<OwnChild>& slot, std::shared_ptr<OwnChild> value);
  void reap_later(std::shared_ptr<OwnChild> child);

  platform::Env& env_;
  Options options_;
  // The handles themselves are swapped under this lock; the operations work
  // on copies so that a 5-second stop never blocks a status request.
  std::mutex handles_mutex_;
  std::shared_ptr<OwnChild> monitor_process_;
  std::shared_ptr<OwnChild> sleep_guard_process_;
  // Two overlapping starts would both spawn, and the child whose handle is
  // replaced would never be reaped; once it died, its zombie would pass for
  // a running monitor through the PID file. Only the start is serialised:
  // it never waits for a process to end.
  std::mutex start_mutex_;
  std::mutex reapers_mutex_;
  std::vector<Reaper> reapers_;
  platform::StopFlag closing_;
};

}  // namespace zf::monitor
