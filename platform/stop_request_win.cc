// Windows: the process makes its own named stop event, and a thread of ours
// waits on it. Once it is set the event is closed, so that a second request
// finds none and terminate_process() ends the process at once. Ctrl+C,
// Ctrl+Break and closing the console (what SIGINT is on POSIX) set the same
// event; once it is gone they take the default action, which ends the
// process.
#include "platform/stop_request.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/stop_event_win.h"

namespace zf::platform {

namespace {

std::atomic<bool> g_installed{false};

// The console's way to the stop event: a handle of its own, taken by the
// first request (or closed by the watcher when the named event came first).
std::mutex g_console_mutex;
HANDLE g_console_stop = nullptr;

void drop_console_stop() {
  std::lock_guard lock(g_console_mutex);
  if (g_console_stop) CloseHandle(g_console_stop);
  g_console_stop = nullptr;
}

// On a thread the system starts. For a closed console the system ends the
// process once this returns (or after about 5 s): the wait gives the orderly
// stop that time, and the process's own end cuts it short.
BOOL WINAPI on_console_event(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  HANDLE stop;
  {
    std::lock_guard lock(g_console_mutex);
    stop = g_console_stop;
    g_console_stop = nullptr;
  }
  if (!stop) return FALSE;
  SetEvent(stop);
  CloseHandle(stop);
  if (type == CTRL_CLOSE_EVENT) Sleep(4500);
  return TRUE;
}

[[noreturn]] void throw_last_error(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

struct StopRequestHandler::State {
  HANDLE stop = nullptr;
  HANDLE quit = nullptr;
  std::thread watcher;
};

StopRequestHandler::StopRequestHandler(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
  if (g_installed.exchange(true)) throw std::logic_error("a stop request handler is installed already");
  state_->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state_->stop = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(current_pid()).c_str());
  if (!state_->quit || !state_->stop) {
    DWORD error = GetLastError();
    if (state_->quit) CloseHandle(state_->quit);
    if (state_->stop) CloseHandle(state_->stop);
    g_installed = false;
    SetLastError(error);
    throw_last_error("CreateEventW");
  }
  // A process of the same id that ended may have left it set behind a
  // handle someone still holds.
  ResetEvent(state_->stop);
  {
    std::lock_guard lock(g_console_mutex);
    if (!DuplicateHandle(GetCurrentProcess(), state_->stop, GetCurrentProcess(), &g_console_stop, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      g_console_stop = nullptr;
  }
  // A process started in a new process group ignores Ctrl+C until asked.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  state_->watcher = std::thread([state = state_.get(), on_stop = std::move(on_stop)] {
    HANDLE both[] = {state->stop, state->quit};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    CloseHandle(state->stop);
    state->stop = nullptr;
    drop_console_stop();
    on_stop();
    WaitForSingleObject(state->quit, INFINITE);
  });
}

StopRequestHandler::~StopRequestHandler() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  drop_console_stop();
  SetEvent(state_->quit);
  state_->watcher.join();
  if (state_->stop) CloseHandle(state_->stop);
  CloseHandle(state_->quit);
  g_installed = false;
}

}  // namespace zf::platform
