// A joinable thread whose stack has a size the caller chooses: the system's
// default (8 MB on Linux) is address space that a process under a limit on
// it runs out of long before it runs out of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zf::platform {

class Thread {
 public:
  Thread() noexcept;
  // Starts `body` on a new thread with at least `stack_bytes` of stack.
  // Throws std::system_error (or std::bad_alloc) when it cannot be made.
  // As with std::thread, an exception that leaves `body` ends the process.
  Thread(std::size_t stack_bytes, std::function<void()> body);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  // Joins a thread still joinable.
  ~Thread();

  bool joinable() const { return native_ != nullptr; }
  void join();

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace zf::platform
