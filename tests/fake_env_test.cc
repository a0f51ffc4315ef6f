/*
 * Checks the manual clock with waits on other threads, and the process records through a spawned
 * child. waits_begun() is the handshake: time is advanced only once the other thread's wait is on
 * record, so no test sleeps to get the order right. The condition waits are also run on the real
 * Env, to show that both behave alike.
 */
#include "tests/fake_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace zf::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeEnv, WaitsEndWhenTimeIsAdvancedOrTheFlagIsSet) {
  FakeEnv env;
  platform::StopFlag stop;
  std::atomic<int> ended{0};
  std::thread loop([&] {
    while (!env.wait(stop, 10s)) ++ended;
  });
  ASSERT_TRUE(env.waits_begun(1));
  env.advance(9s);
  EXPECT_EQ(0, ended.load());
  env.advance(1s);
  // The loop counts before it waits again, so once the second wait has begun the count is final
  // and can be compared.
  ASSERT_TRUE(env.waits_begun(2));
  EXPECT_EQ(1, ended.load());
  // The flag makes wait() return true, which leaves the loop without counting.
  stop.set();
  loop.join();
  EXPECT_EQ(1, ended.load());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>({10s, 10s}), env.waits());
  EXPECT_EQ(env.wall_seconds(), 1767323045.0 + 10);
}

// A condition's timed wait ends on a notification once the state is ready,
// or when the clock passes its deadline, whichever comes first; the real
// clock's wait behaves the same.
TEST(FakeEnv, ConditionWaitsEndWhenNotifiedReadyOrWhenTimeIsAdvancedPastTheirDeadline) {
  FakeEnv env;
  std::mutex mutex;
  std::condition_variable condition;
  bool ready = false;
  auto wait = [&](platform::Env& on, std::chrono::milliseconds period) {
    std::unique_lock lock(mutex);
    return on.wait_for(condition, lock, period, [&] { return ready; });
  };

  std::optional<bool> first;
  std::thread notified([&] { first = wait(env, 10s); });
  ASSERT_TRUE(env.waits_begun(1));
  // One second short of the deadline, so only the notification can end this wait.
  env.advance(9s);
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  condition.notify_all();
  notified.join();
  EXPECT_EQ(std::optional<bool>(true), first) << "ended before the notification, or missed it";

  // No lock is needed, as the thread that read it has been joined.
  ready = false;
  std::optional<bool> second;
  std::thread timed_out([&] { second = wait(env, 10s); });
  ASSERT_TRUE(env.waits_begun(2));
  env.advance(9s);
  env.advance(1s);
  timed_out.join();
  EXPECT_EQ(std::optional<bool>(false), second);
  EXPECT_EQ(std::vector<std::chrono::milliseconds>({10s, 10s}), env.waits());

  env.set_auto_advance(true);
  auto before = env.steady_now();
  EXPECT_FALSE(wait(env, 1h));
  EXPECT_EQ(before + 1h, env.steady_now());
  // Ready before the wait begins, so the clock must stay where the previous wait left it.
  ready = true;
  EXPECT_TRUE(wait(env, 1h));
  EXPECT_EQ(before + 1h, env.steady_now()) << "a ready condition takes no time";

  ready = false;
  EXPECT_FALSE(wait(platform::Env::real(), 20ms));
  std::thread late([&] {
    std::lock_guard lock(mutex);
    ready = true;
    condition.notify_all();
  });
  // Passes whether the thread sets the state before or during the wait; 60 s is only the upper
  // limit.
  EXPECT_TRUE(wait(platform::Env::real(), 60s));
  late.join();
}

TEST(FakeEnv, RecordsProcessesInsteadOfStartingThem) {
  FakeEnv env;
  env.vars["A"] = "";
  EXPECT_EQ(std::optional<std::string>(""), env.get_env("A"));
  EXPECT_EQ(std::nullopt, env.get_env("PATH"));
  auto child = env.spawn({"zelor-fenwa", "--monitor"});
  EXPECT_TRUE(env.process_exists(child->pid()));
  // child(0) and the handle reach the same child, so this makes the handle's terminate() go
  // unheeded and the wait below time out.
  env.child(0).set_obeys_terminate(false);
  child->terminate();
  EXPECT_EQ(std::nullopt, child->wait_for(5s));
  child->kill();
  EXPECT_EQ(137, child->poll());
  EXPECT_FALSE(env.process_exists(child->pid()));
  EXPECT_EQ(std::vector<std::string>({"TERM", "KILL"}), env.child(0).signals());
  ASSERT_EQ(1u, env.starts().size());
  EXPECT_EQ("--monitor", env.starts()[0].argv[1]);
}

}  // namespace
}  // namespace zf::testing
