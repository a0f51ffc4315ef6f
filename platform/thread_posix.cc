/*
 * Runs a callable on a POSIX thread with a chosen stack size. The constructor passes the callable
 * on the heap to run(), which frees it once the body returns. The thread's id stays in Native
 * until join() has waited for the thread and emptied the object.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <system_error>

namespace zf::platform {

struct Thread::Native {
  pthread_t thread;
};

namespace {

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

// Rounds up to whole pages, as some systems refuse other sizes: with 4096-byte pages, 100000
// becomes 25 * 4096 = 102400.
std::size_t usable_stack_size(std::size_t wanted) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (wanted < static_cast<std::size_t>(PTHREAD_STACK_MIN)) wanted = PTHREAD_STACK_MIN;
  return (wanted + page - 1) / page * page;
}

}  // namespace

Thread::Thread(std::size_t stack_bytes, std::function<void()> body) {
  auto task = std::make_unique<std::function<void()>>(std::move(body));
  auto native = std::make_unique<Native>();
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  error = pthread_attr_setstacksize(&attr, usable_stack_size(stack_bytes));
  if (error == 0) error = pthread_create(&native->thread, &attr, run, task.get());
  // Comes before the error check so that a failed start releases the attributes too.
  pthread_attr_destroy(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  task.release();  // the thread owns it now
  native_ = std::move(native);
}

Thread::Thread() noexcept = default;
Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Dropping a Native joins nothing, so replacing it first would lose the running thread.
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
  pthread_join(native_->thread, nullptr);
  native_.reset();
}

}  // namespace zf::platform
