/*
 * Runs a callable on a Windows thread with a chosen stack reservation. The constructor passes the
 * callable on the heap to run(), which frees it once the body returns. The thread's handle stays
 * in Native until join() has waited on it, closed it and emptied the object.
 */
#include "platform/thread.h"

#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

namespace zf::platform {

struct Thread::Native {
  HANDLE thread;
};

namespace {

unsigned __stdcall run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return 0;
}

}  // namespace

Thread::Thread(std::size_t stack_bytes, std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  auto native = std::make_unique<Native>();
  // The size reserves the stack's address space; without the flag it would
  // only be what is committed at the start.
  std::uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), run, task.get(),
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // The task still owns the callable here, so the throw frees it.
  if (handle == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  task.release();  // the thread owns it now
  native->thread = reinterpret_cast<HANDLE>(handle);
  native_ = std::move(native);
}

Thread::Thread() noexcept = default;
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Dropping a Native closes no handle, so the old thread is joined before its record is
    // replaced.
    if (joinable()) join();
    native_ = std::move(other.native_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::join() {
  if (!native_) return;
  WaitForSingleObject(native_->thread, INFINITE);
  // A handle from _beginthreadex stays open after the thread ends until it is closed here.
  CloseHandle(native_->thread);
  native_.reset();
}

}  // namespace zf::platform
