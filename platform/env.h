// The runtime seam: what the program asks of the operating system that tests
// must control — the clocks and waiting, the environment, processes, file
// locks and the browser. Env::real() delegates to the per-OS functions of
// platform.h; tests use tests/fake_env.h, or an EnvWrapper over real() that
// replaces one call. Logic takes the time from an Env (or from its caller),
// never from the system clock. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/stop_flag.h"

namespace zf::platform {

class Env {
 public:
  // The process's own; built on first use and never destroyed.
  static Env& real();
  virtual ~Env() = default;

  virtual System system() const = 0;

  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // True as soon as `stop` is set, false once `period` has passed. Periodic
  // loops wait here, so a test decides when their time has come.
  virtual bool wait(const StopFlag& stop, std::chrono::milliseconds period) = 0;
  void sleep_for(std::chrono::milliseconds period);
  // With `lock` held on the mutex that guards what `ready` reads: waits on
  // `condition` until `ready()` holds or this Env's steady clock reaches
  // `deadline`, and returns ready(). The notifier changes the state under
  // the same mutex and notifies `condition` as usual; a fake clock wakes
  // the wait when it passes the deadline.
  virtual bool wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) = 0;
  bool wait_for(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds period, const std::function<bool()>& ready);
  // wall_now() in seconds since the epoch, and in whole milliseconds.
  double wall_seconds();
  std::int64_t wall_ms();

  // Absent when unset, "" when set empty. set_env is for the launcher and
  // the .env file, before other threads read the environment.
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;

  virtual std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {}) = 0;
  // Waits for the end and captures what the command printed.
  virtual RunResult run(const std::vector<std::string>& argv) = 0;
  virtual bool process_exists(int pid) = 0;
  virtual bool terminate_process(int pid) = 0;
  virtual bool kill_process(int pid) = 0;
  virtual bool open_url(const std::string& url) = 0;

  // As FileLock::try_acquire.
  virtual std::optional<FileLock> try_lock(const std::filesystem::path& path) = 0;
};

// The one conversion of a wall time to the numbers the store and the
// protocols keep: seconds since the epoch with fraction, whole milliseconds.
double epoch_seconds(std::chrono::system_clock::time_point at);
std::int64_t epoch_ms(std::chrono::system_clock::time_point at);

// Forwards every call to `target`; derive and override what a test breaks.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  System system() const override { return target_.system(); }
  std::chrono::system_clock::time_point wall_now() override { return target_.wall_now(); }
  std::chrono::steady_clock::time_point steady_now() override { return target_.steady_now(); }
  bool wait(const StopFlag& stop, std::chrono::milliseconds period) override { return target_.wait(stop, period); }
  bool wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) override {
    return target_.wait_until(condition, lock, deadline, ready);
  }
  std::optional<std::string> get_env(const std::string& name) override { return target_.get_env(name); }
  void set_env(const std::string& name, const std::string& value) override { target_.set_env(name, value); }
  std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {}) override {
    return target_.spawn(argv, options);
  }
  RunResult run(const std::vector<std::string>& argv) override { return target_.run(argv); }
  bool process_exists(int pid) override { return target_.process_exists(pid); }
  bool terminate_process(int pid) override { return target_.terminate_process(pid); }
  bool kill_process(int pid) override { return target_.kill_process(pid); }
  bool open_url(const std::string& url) override { return target_.open_url(url); }
  std::optional<FileLock> try_lock(const std::filesystem::path& path) override { return target_.try_lock(path); }

 protected:
  Env& target() { return target_; }

 private:
  Env& target_;
};

}  // namespace zf::platform
