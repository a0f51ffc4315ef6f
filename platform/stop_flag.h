// A flag set once to end a loop; waits on it return as soon as it is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zf::platform {

class StopFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True as soon as the flag is set, false when `timeout` passed first. Real
  // time: loops wait through Env::wait, which tests can drive.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zf::platform
