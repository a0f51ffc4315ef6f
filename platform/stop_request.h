// A request from outside to end this process in order: SIGTERM or SIGINT on
// POSIX; on Windows, which has no such signal, the named event
// "Local\zelor-fenwa-stop-<pid>" that terminate_process() sets when the
// process made one, and the console's Ctrl+C, Ctrl+Break and close events.
// Without a handler the request ends the process at once.
#pragma once

#include <functional>
#include <memory>

namespace zf::platform {

// While it lives, a stop request calls `on_stop` once, on a thread of its
// own, instead of ending the process; a second request ends the process as
// if there were no handler, so a stop that hangs can still be forced. One at
// a time per process (a second throws std::logic_error); throws
// std::system_error when the request cannot be watched.
class StopRequestHandler {
 public:
  explicit StopRequestHandler(std::function<void()> on_stop);
  // Back to the default; waits for an `on_stop` in progress.
  ~StopRequestHandler();
  StopRequestHandler(const StopRequestHandler&) = delete;
  StopRequestHandler& operator=(const StopRequestHandler&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zf::platform
