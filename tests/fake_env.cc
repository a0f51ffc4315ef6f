/*
 * Keeps time and processes as plain records that a test controls. One offset, elapsed_, drives
 * both clocks; a wait notes its period, announces itself through changed_ and blocks until
 * advance(), auto-advance or its own condition ends it. spawn() shares each FakeChild between the
 * caller's handle and the test, so what one does the other sees. FakeEnv and each FakeChild have
 * their own mutex, and where both are needed the FakeEnv's is taken first.
 */
#include "tests/fake_env.h"

#include <thread>

namespace zf::testing {

using namespace std::chrono;

std::optional<int> FakeChild::poll() {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<int> FakeChild::wait_for(milliseconds timeout) {
  // Ends after at most 200 ms of real time as if the time-out had passed, so
  // a child the test never ends costs the code under test its time-out path
  // and the suite no real seconds.
  std::unique_lock lock(mutex_);
  // A child that has already ended returns at once. A time-out of 5 s is cut to 200 ms, one of 50
  // ms stays as it is.
  ended_.wait_for(lock, std::min(timeout, milliseconds(200)), [this] { return status_.has_value(); });
  return status_;
}

// The signal is recorded even if the child ignores it or has already ended; a status that is
// already set is kept.
void FakeChild::terminate() {
  std::lock_guard lock(mutex_);
  signals_.push_back("TERM");
  if (obeys_terminate_ && !status_) status_ = 0;
  ended_.notify_all();
}

// Ends the child whatever obeys_terminate_ says, but keeps an earlier status: a child that ended
// with 0 on TERM still reports 0 after KILL.
void FakeChild::kill() {
  std::lock_guard lock(mutex_);
  signals_.push_back("KILL");
  if (!status_) status_ = 137;
  ended_.notify_all();
}

// Unlike the signals, this replaces a status that is already set.
void FakeChild::exit(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  ended_.notify_all();
}

void FakeChild::set_obeys_terminate(bool obeys) {
  std::lock_guard lock(mutex_);
  obeys_terminate_ = obeys;
}

std::vector<std::string> FakeChild::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

FakeEnv::FakeEnv() : wall_start_(system_clock::time_point(seconds(1767323045))) {}

// Wakes wait() through changed_ and wait_until() through the registered conditions. Holding mutex_
// while notifying keeps a waiter from removing its condition, and then perhaps destroying it, in
// the middle of the loop.
void FakeEnv::advance(milliseconds by) {
  std::lock_guard lock(mutex_);
  elapsed_ += by;
  changed_.notify_all();
  for (std::condition_variable* condition : conditions_) condition->notify_all();
}

void FakeEnv::set_wall(system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  // Taking off the elapsed time makes wall_now() return exactly `at`: with 10 s elapsed and `at`
  // at 100 s the start becomes 90 s. The steady clock and running deadlines do not move.
  wall_start_ = at - elapsed_;
}

// Waits that are already blocked are woken too and jump to their deadlines.
void FakeEnv::set_auto_advance(bool on) {
  std::lock_guard lock(mutex_);
  auto_advance_ = on;
  changed_.notify_all();
  for (std::condition_variable* condition : conditions_) condition->notify_all();
}

std::vector<milliseconds> FakeEnv::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

bool FakeEnv::waits_begun(std::size_t total, milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // waits_ is never cleared, so the total counts from construction: the second wait is
  // waits_begun(2), however long ago the first one ended.
  return changed_.wait_for(lock, limit, [&] { return waits_.size() >= total; });
}

system_clock::time_point FakeEnv::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_start_ + elapsed_;
}

steady_clock::time_point FakeEnv::steady_now() {
  std::lock_guard lock(mutex_);
  // wait_until() subtracts the same 1000 hours to get back to elapsed time, so the two must change
  // together.
  return steady_clock::time_point(hours(1000)) + elapsed_;
}

// The result says whether the flag is set, not whether the time passed. With auto-advance the
// period is added even if the flag was set before the call.
bool FakeEnv::wait(const platform::StopFlag& stop, milliseconds period) {
  std::unique_lock lock(mutex_);
  waits_.push_back(period);
  if (auto_advance_) {
    elapsed_ += period;
    changed_.notify_all();
    return stop.is_set();
  }
  // The lock is held from the entry in waits_ until the wait releases it, so an advance() made
  // after waits_begun() counts in full against this deadline.
  const milliseconds deadline = elapsed_ + period;
  changed_.notify_all();
  // The flag has no hook into this clock, so look at it every few
  // milliseconds of real time.
  while (!stop.is_set() && elapsed_ < deadline && !auto_advance_)
    changed_.wait_for(lock, milliseconds(5));
  // Auto-advance came on during the wait: the clock goes to the deadline, not a whole period
  // further, and never backwards.
  if (auto_advance_ && elapsed_ < deadline) elapsed_ = deadline;
  return stop.is_set();
}

bool FakeEnv::wait_until(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         steady_clock::time_point deadline, const std::function<bool()>& ready) {
  // The caller's mutex is held throughout and this Env's is taken inside it,
  // never the other way round: advance() notifies without the caller's.
  const steady_clock::time_point origin(hours(1000));
  // Called only after ready() said false, so a condition that is ready costs no time even with
  // auto-advance, which moves the clock here.
  auto passed = [&] {
    std::lock_guard own(mutex_);
    if (auto_advance_ && origin + elapsed_ < deadline) elapsed_ = duration_cast<milliseconds>(deadline - origin);
    return origin + elapsed_ >= deadline;
  };
  {
    std::lock_guard own(mutex_);
    // Records the time left, and 0 for a deadline already past: 5 s with 8 s elapsed gives 0, not
    // -3 s.
    waits_.push_back(std::max(milliseconds(0), duration_cast<milliseconds>(deadline - origin - elapsed_)));
    conditions_.insert(&condition);
    changed_.notify_all();
  }
  // A notification or an advance() that falls between the look and the
  // wait is caught within a few milliseconds of real time.
  while (!ready() && !passed()) condition.wait_for(lock, milliseconds(5));
  {
    std::lock_guard own(mutex_);
    // Erases one entry by iterator; erasing by value would also drop other threads waiting on the
    // same condition.
    conditions_.erase(conditions_.find(&condition));
  }
  // Asked once more, so a state that became ready just as the time ran out still counts as ready.
  return ready();
}

// A variable set to an empty string is present and differs from a missing one, which gives
// nullopt.
std::optional<std::string> FakeEnv::get_env(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

void FakeEnv::set_env(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  vars[name] = value;
}

std::unique_ptr<platform::Child> FakeEnv::spawn(const std::vector<std::string>& argv,
                                                const platform::SpawnOptions& options) {
  std::lock_guard lock(mutex_);
  starts_.push_back({argv, options});
  auto child = std::make_shared<FakeChild>(next_pid_++);
  // Shared ownership keeps the child on record, and running, after the caller drops its handle.
  children_.push_back(child);
  live_pids.insert(child->pid());
  // The caller owns a handle that forwards to the recorded child.
  struct Handle : platform::Child {
    std::shared_ptr<FakeChild> target;
    int pid() const override { return target->pid(); }
    std::optional<int> poll() override { return target->poll(); }
    std::optional<int> wait_for(milliseconds t) override { return target->wait_for(t); }
    void terminate() override { target->terminate(); }
    void kill() override { target->kill(); }
  };
  auto handle = std::make_unique<Handle>();
  handle->target = child;
  return handle;
}

std::vector<FakeEnv::Start> FakeEnv::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

// Children are numbered in the order of spawn(), and an index too high throws. The reference stays
// valid as the list grows, because it holds pointers.
FakeChild& FakeEnv::child(std::size_t index) {
  std::lock_guard lock(mutex_);
  return *children_.at(index);
}

platform::RunResult FakeEnv::run(const std::vector<std::string>& argv) {
  std::function<platform::RunResult(const std::vector<std::string>&)> answer;
  {
    std::lock_guard lock(mutex_);
    runs_.push_back(argv);
    // Copied under the lock and called outside it, so the callback may use this Env without a
    // deadlock.
    answer = on_run;
  }
  if (answer) return answer(argv);
  return {0, ""};
}

std::vector<std::vector<std::string>> FakeEnv::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

// A spawned child is judged by its own status, since its pid stays in live_pids after it ends.
// Other pids exist as long as the test keeps them in that set.
bool FakeEnv::process_exists(int pid) {
  std::lock_guard lock(mutex_);
  for (const auto& child : children_)
    if (child->pid() == pid) return !child->poll().has_value();
  return live_pids.count(pid) > 0;
}

bool FakeEnv::terminate_process(int pid) {
  std::shared_ptr<FakeChild> target;
  {
    std::lock_guard lock(mutex_);
    signals_.push_back({pid, "TERM"});
    for (const auto& child : children_)
      if (child->pid() == pid) target = child;
    // A pid without a recorded child stays live after TERM; only kill_process() removes it, so a
    // second KILL for it returns false.
    if (!target) return live_pids.count(pid) > 0;
  }
  target->terminate();
  return true;
}

bool FakeEnv::kill_process(int pid) {
  std::shared_ptr<FakeChild> target;
  {
    std::lock_guard lock(mutex_);
    signals_.push_back({pid, "KILL"});
    for (const auto& child : children_)
      if (child->pid() == pid) target = child;
    if (!target) return live_pids.erase(pid) > 0;
  }
  target->kill();
  return true;
}

std::vector<std::pair<int, std::string>> FakeEnv::signals() const {
  std::lock_guard lock(mutex_);
  return signals_;
}

bool FakeEnv::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return true;
}

std::vector<std::string> FakeEnv::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::optional<platform::FileLock> FakeEnv::try_lock(const std::filesystem::path& path) {
  return platform::FileLock::try_acquire(path);
}

}  // namespace zf::testing
