// Windows: the process makes its own named stop event, and a thread of ours
// waits on it. Once it is set the event is closed, so that a second request
// finds none and terminate_process() ends the process at once.
#include "platform/stop_request.h"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "platform/stop_event_win.h"

namespace zf::platform {

namespace {

std::atomic<bool> g_installed{false};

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
  state_->watcher = std::thread([state = state_.get(), on_stop = std::move(on_stop)] {
    HANDLE both[] = {state->stop, state->quit};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return;
    CloseHandle(state->stop);
    state->stop = nullptr;
    on_stop();
    WaitForSingleObject(state->quit, INFINITE);
  });
}

StopRequestHandler::~StopRequestHandler() {
  SetEvent(state_->quit);
  state_->watcher.join();
  if (state_->stop) CloseHandle(state_->stop);
  CloseHandle(state_->quit);
  g_installed = false;
}

}  // namespace zf::platform
