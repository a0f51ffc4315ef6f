// A recording Env for tests: a manual clock, variables of its own, and
// processes that are recorded instead of started. Waits (on a stop flag or a
// condition) end when advance() passes their deadline, or at once with
// auto-advance; a condition's wait also ends when it is notified and ready,
// so a test proves
// that something did not happen by advancing time, never by sleeping.
// File locks are real (on the test's own files), as is home_dir.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/env.h"

namespace zf::testing {

// A child that runs until the test ends it.
class FakeChild : public platform::Child {
 public:
  explicit FakeChild(int pid) : pid_(pid) {}
  int pid() const override { return pid_; }
  std::optional<int> poll() override;
  std::optional<int> wait_for(std::chrono::milliseconds timeout) override;
  void terminate() override;
  void kill() override;

  void exit(int status);
  // Whether it ends by itself when asked to terminate (default true).
  void set_obeys_terminate(bool obeys);
  std::vector<std::string> signals() const;

 private:
  int pid_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<int> status_;
  bool obeys_terminate_ = true;
  std::vector<std::string> signals_;
};

class FakeEnv : public platform::Env {
 public:
  // Linux, wall clock at 2026-01-02T03:04:05Z, manual time.
  FakeEnv();

  platform::System system_value = platform::System::kLinux;

  // The clock. advance() moves both clocks and wakes the waits it passes.
  void advance(std::chrono::milliseconds by);
  void set_wall(std::chrono::system_clock::time_point at);
  // Every wait returns at once, its period added to the clocks.
  void set_auto_advance(bool on);
  std::vector<std::chrono::milliseconds> waits() const;
  // Blocks (real time, bounded) until `total` waits have begun since the
  // start: after advance(), the next one beginning shows the loop went round.
  bool waits_begun(std::size_t total, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Variables: only these are seen.
  std::map<std::string, std::string> vars;

  struct Start {
    std::vector<std::string> argv;
    platform::SpawnOptions options;
  };
  std::vector<Start> starts() const;
  FakeChild& child(std::size_t index);
  // Answers run(); the default says status 0 and no output.
  std::function<platform::RunResult(const std::vector<std::string>&)> on_run;
  std::vector<std::vector<std::string>> runs() const;
  std::set<int> live_pids;
  std::vector<std::pair<int, std::string>> signals() const;  // "TERM", "KILL"
  std::vector<std::string> opened_urls() const;

  platform::System system() const override { return system_value; }
  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  bool wait(const platform::StopFlag& stop, std::chrono::milliseconds period) override;
  bool wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) override;
  std::optional<std::string> get_env(const std::string& name) override;
  void set_env(const std::string& name, const std::string& value) override;
  std::unique_ptr<platform::Child> spawn(const std::vector<std::string>& argv,
                                         const platform::SpawnOptions& options = {}) override;
  platform::RunResult run(const std::vector<std::string>& argv) override;
  bool process_exists(int pid) override;
  bool terminate_process(int pid) override;
  bool kill_process(int pid) override;
  bool open_url(const std::string& url) override;
  std::optional<platform::FileLock> try_lock(const std::filesystem::path& path) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds elapsed_{0};
  std::chrono::system_clock::time_point wall_start_;
  bool auto_advance_ = false;
  std::vector<std::chrono::milliseconds> waits_;
  // The conditions waited on now, woken by advance().
  std::multiset<std::condition_variable*> conditions_;
  std::vector<Start> starts_;
  std::vector<std::shared_ptr<FakeChild>> children_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::pair<int, std::string>> signals_;
  std::vector<std::string> urls_;
  int next_pid_ = 40000;
};

}  // namespace zf::testing
