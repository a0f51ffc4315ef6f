/*
 * One test has a thread wait on FakeEnv's virtual time, which the test moves by hand; the other
 * reads fake variables and checks that a spawned process is recorded and reacts to signals as the
 * test sets it.
 */
#include "tests/fake_env.h"

#include <gtest/gtest.h>

#include <atomic>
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
  // Nine of the ten seconds leave the wait pending; the tenth ends it.
  env.advance(9s);
  EXPECT_EQ(0, ended.load());
  env.advance(1s);
  // The second wait begins after ++ended, so once it has begun the count is settled and reads 1.
  ASSERT_TRUE(env.waits_begun(2));
  EXPECT_EQ(1, ended.load());
  stop.set();
  loop.join();
  EXPECT_EQ(1, ended.load());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>({10s, 10s}), env.waits());
  EXPECT_EQ(env.wall_seconds(), 1767323045.0 + 10);
}

TEST(FakeEnv, RecordsProcessesInsteadOfStartingThem) {
  FakeEnv env;
  env.vars["A"] = "";
  EXPECT_EQ(std::optional<std::string>(""), env.get_env("A"));
  EXPECT_EQ(std::nullopt, env.get_env("PATH"));
  auto child = env.spawn({"zelor-fenwa", "--monitor"});
  EXPECT_TRUE(env.process_exists(child->pid()));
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
