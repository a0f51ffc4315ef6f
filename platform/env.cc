#include "platform/env.h"

namespace zf::platform {

namespace {

class RealEnv final : public Env {
 public:
  System system() const override { return current_system(); }
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  bool wait(const StopFlag& stop, std::chrono::milliseconds period) override { return stop.wait_for(period); }
  bool wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) override {
    return condition.wait_until(lock, deadline, ready);
  }
  std::optional<std::string> get_env(const std::string& name) override { return platform::get_env(name); }
  void set_env(const std::string& name, const std::string& value) override { platform::set_env(name, value); }
  std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) override {
    return platform::spawn(argv, options);
  }
  RunResult run(const std::vector<std::string>& argv) override { return system_runner().run(argv); }
  bool process_exists(int pid) override { return platform::process_exists(pid); }
  bool terminate_process(int pid) override { return platform::terminate_process(pid); }
  bool kill_process(int pid) override { return platform::kill_process(pid); }
  bool open_url(const std::string& url) override { return platform::open_url(url); }
  std::optional<FileLock> try_lock(const std::filesystem::path& path) override {
    return FileLock::try_acquire(path);
  }
};

}  // namespace

Env& Env::real() {
  static Env* env = new RealEnv;  // never destroyed: threads may outlive main's statics
  return *env;
}

// Nothing else can reach this local flag, so only the period is left to end the wait.
void Env::sleep_for(std::chrono::milliseconds period) {
  StopFlag never;
  wait(never, period);
}

bool Env::wait_for(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds period, const std::function<bool()>& ready) {
  return wait_until(condition, lock, steady_now() + period, ready);
}

double Env::wall_seconds() { return epoch_seconds(wall_now()); }

std::int64_t Env::wall_ms() { return epoch_ms(wall_now()); }

double epoch_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

std::int64_t epoch_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace zf::platform
