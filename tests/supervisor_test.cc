// The monitor's supervision and the watchdog in process, over a FakeEnv: the
// 5-second stop, the 50 checks of a monitor found through its PID file and
// the watchdog's period are the fake clock's, so they cost no real time. The
// store is a real file; the session lock a login holds is a real lock.
#include "monitor/supervisor.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <thread>

#include "dashboard/watchdog.h"
#include "platform/socket.h"
#include "storage/settings_store.h"
#include "system/connectivity.h"
#include "tests/fake_env.h"
#include "tests/process_helpers.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Signals = std::vector<std::pair<int, std::string>>;

// Joins `thread` when the test ends, early or not: the fake clock runs
// freely then (and `stop` is set), so no wait holds it.
class JoinAtEnd {
 public:
  // Keeps references only, so it is declared after the thread, the clock and the flag it uses.
  // Being destroyed before them, it joins while everything the thread touches still exists.
  JoinAtEnd(testing::FakeEnv& env, std::thread& thread, platform::StopFlag* stop = nullptr)
      : env_(env), thread_(thread), stop_(stop) {}
  // The flag is set before the clock is freed, so a looping thread finds it set as soon as its
  // wait returns. A test may already have joined the thread itself, and joining twice would throw,
  // hence the joinable check. Leaving a joinable std::thread to its destructor would end the whole
  // test program.
  ~JoinAtEnd() {
    if (stop_) stop_->set();
    env_.set_auto_advance(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  testing::FakeEnv& env_;
  std::thread& thread_;
  platform::StopFlag* stop_;
};

class SupervisionInProcess : public ::testing::Test {
 protected:
  // A start needs a connected account, so each test begins with one. The body runs after the
  // members are built, so the account lands in the temporary database below.
  SupervisionInProcess() { storage::record_account({"42", "Final 0042"}); }

  monitor::Supervisor::Options options() const { return {dir_.path(), {"/bin/monitor", "--monitor"}}; }
  fs::path pid_file() const { return monitor::pid_file(dir_.path()); }

  testing::TempDir dir_;
  // Declared after dir_ because its path lies inside that directory; members are built in this
  // order and destroyed in reverse.
  testing::ScopedDatabase db_{dir_ / "monitor_bug.db"};
  testing::FakeEnv env_;
};

TEST_F(SupervisionInProcess, StartsOneMonitorInTheDataDirectoryWithItsLogs) {
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  supervisor.start();  // it runs: nothing more starts
  ASSERT_EQ(1u, env_.starts().size());
  const auto start = env_.starts()[0];
  EXPECT_EQ((std::vector<std::string>{"/bin/monitor", "--monitor"}), start.argv);
  EXPECT_EQ(dir_.path(), start.options.working_dir);
  EXPECT_EQ(dir_ / "zelor_fenwa.log", start.options.stdout_path);
  EXPECT_EQ(dir_ / "zelor_fenwa_error.log", start.options.stderr_path);
  EXPECT_TRUE(fs::exists(dir_ / "zelor_fenwa.log"));
  EXPECT_TRUE(supervisor.running());

  // A monitor that died is started again.
  env_.child(0).exit(1);
  // Nothing told the supervisor of the exit: running() finds it by looking at the child, and that
  // answer is what lets the next start() launch a second process.
  EXPECT_FALSE(supervisor.running());
  supervisor.start();
  EXPECT_EQ(2u, env_.starts().size());
}

TEST_F(SupervisionInProcess, WithoutAnAccountOnlyTheReasonIsRecorded) {
  // Blank fields overwrite the account recorded by the fixture, which puts the store back to "not
  // connected".
  storage::record_account({"", ""});
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  EXPECT_TRUE(env_.starts().empty());
  EXPECT_EQ("Conecte sua conta do Telegram antes de iniciar o monitor.", storage::monitor_status().last_error);
}

TEST_F(SupervisionInProcess, OverlappingStartsStartOneMonitor) {
  monitor::Supervisor supervisor(env_, options());
  std::vector<std::thread> starts;
  // All eight threads share one supervisor, so looking for a running monitor and starting one must
  // be a single step. Two threads both finding none would give a second entry in starts().
  for (int i = 0; i < 8; ++i) starts.emplace_back([&] { supervisor.start(); });
  for (auto& start : starts) start.join();
  EXPECT_EQ(1u, env_.starts().size());
}

TEST_F(SupervisionInProcess, OwnChildIgnoringTerminationIsKilledAfterFiveSeconds) {
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  testing::FakeChild& child = env_.child(0);
  child.set_obeys_terminate(false);

  std::thread stopper([&] { supervisor.stop(); });
  // Needed for the early returns of the ASSERT lines below: without it a failed one would destroy
  // a thread still waiting on the fake clock.
  JoinAtEnd join(env_, stopper);
  // stop() runs on another thread, so the test first waits until it is inside its wait. Advancing
  // the clock earlier could move the time before stop() had begun to count its five seconds.
  ASSERT_TRUE(env_.waits_begun(1));
  // Meanwhile other requests are answered at once, and it still runs.
  EXPECT_TRUE(supervisor.running());
  // 4900 ms is just short of the limit: stop() wakes, finds the child alive and waits again, which
  // is the second wait begun, and only TERM has been sent. The next 100 ms make 5000 ms, and KILL
  // follows.
  env_.advance(4900ms);
  ASSERT_TRUE(env_.waits_begun(2));
  EXPECT_EQ(std::vector<std::string>{"TERM"}, child.signals());
  env_.advance(100ms);
  stopper.join();
  EXPECT_EQ((std::vector<std::string>{"TERM", "KILL"}), child.signals());
  EXPECT_FALSE(supervisor.running());
}

TEST_F(SupervisionInProcess, OwnChildThatEndsWhenAskedIsNotKilled) {
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  supervisor.stop();
  EXPECT_EQ(std::vector<std::string>{"TERM"}, env_.child(0).signals());
  // The child ends on TERM at once, and stop() notices before it waits at all, so an obedient
  // monitor costs no delay.
  EXPECT_TRUE(env_.waits().empty());
  EXPECT_FALSE(supervisor.running());
}

TEST_F(SupervisionInProcess, OnMacosASleepGuardFollowsTheMonitor) {
  env_.system_value = platform::System::kMacos;
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  // The monitor is started first and the guard second, so child(0) is the monitor and child(1) the
  // guard throughout this test. The guard needs the monitor's pid for its -w argument, which fixes
  // this order.
  ASSERT_EQ(2u, env_.starts().size());
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/caffeinate", "-i", "-w", std::to_string(env_.child(0).pid())}),
            env_.starts()[1].argv);
  EXPECT_EQ("/dev/null", env_.starts()[1].options.stdout_path);
  supervisor.stop();
  EXPECT_EQ(std::vector<std::string>{"TERM"}, env_.child(1).signals());
}

TEST_F(SupervisionInProcess, PidFileMonitorThatStaysIsLeftButItsFileRemoved) {
  // stop() runs on the test's own thread here, so nobody else could advance the clock; each wait
  // has to pass by itself.
  env_.set_auto_advance(true);
  env_.live_pids.insert(4242);
  testing::write_file(pid_file(), "4242");
  monitor::Supervisor supervisor(env_, options());
  EXPECT_TRUE(supervisor.running());
  supervisor.stop();
  EXPECT_EQ((Signals{{4242, "TERM"}}), env_.signals());
  // 50 waits of 100 ms make the same five seconds as for an own child, but no KILL follows: the
  // signals above hold TERM alone.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(50, 100ms), env_.waits());  // 50 checks, 0.1 s apart
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_TRUE(env_.process_exists(4242));
}

// A process that is gone after `checks` looks.
class Vanishing : public platform::EnvWrapper {
 public:
  Vanishing(platform::Env& target, int checks) : EnvWrapper(target), checks_(checks) {}
  // Ignores the pid and counts down: with 3 it answers true three times, then false from the
  // fourth look on, the counter simply going below zero.
  bool process_exists(int) override { return checks_-- > 0; }

 private:
  int checks_;
};

TEST_F(SupervisionInProcess, PidFileMonitorThatEndsIsNoLongerChecked) {
  env_.set_auto_advance(true);
  env_.live_pids.insert(4242);
  Vanishing env(env_, 3);
  testing::write_file(pid_file(), "4242\n");
  monitor::Supervisor supervisor(env, options());
  supervisor.stop();
  EXPECT_EQ((Signals{{4242, "TERM"}}), env_.signals());
  // Each look that finds the process is followed by one wait, so three true answers give three
  // waits and the fourth look ends the loop. An extra look before the loop would use up an answer
  // and leave only two.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(3, 100ms), env_.waits());
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(SupervisionInProcess, PidFileIsReadAsOnePositiveDecimalNumber) {
  env_.live_pids.insert(4242);
  // Surrounding white space, one plus sign and leading zeros are accepted. Zero, negative numbers,
  // a second number, trailing letters and doubled signs are not.
  const std::pair<const char*, bool> cases[] = {
      {"4242", true}, {" 4242\n", true}, {"+4242", true}, {"004242", true},
      {"", false},    {"abc", false},    {"0", false},    {"-1", false},
      {"42 42", false}, {"4242x", false}, {"+-4242", false}, {"1000004242", false},
      {"4343", false},  // a process that is gone
  };
  // One supervisor serves all the cases, so its answer must come from the file as it is now and
  // not from an earlier reading.
  monitor::Supervisor supervisor(env_, options());
  for (const auto& [content, live] : cases) {
    testing::write_file(pid_file(), content);
    EXPECT_EQ(live, supervisor.running()) << content;
    // running() does more than answer: a file that names no live process is deleted by the query
    // itself, while a valid one is kept.
    EXPECT_EQ(live, fs::exists(pid_file())) << content;
  }
  fs::remove(pid_file());
  EXPECT_FALSE(supervisor.running());
  // Unreadable or absent, the file is not signalled: the stop only removes it.
  testing::write_file(pid_file(), "abc");
  supervisor.stop();
  EXPECT_TRUE(env_.signals().empty());
  EXPECT_FALSE(fs::exists(pid_file()));
}

// The watchdog loop over the real supervisor and store; online by decree.
TEST_F(SupervisionInProcess, WatchdogRestartsAMonitorThatDiedUnlessALoginHoldsTheSession) {
  monitor::Supervisor supervisor(env_, options());
  supervisor.start();
  // The second path is the session directory; the login lock taken below lies inside it, which is
  // how the watchdog learns of a login.
  auto deps = dashboard::watchdog_deps(supervisor, dir_ / "monitor_bug");
  // Replaced before the loop starts, so the result does not depend on the network of the machine
  // running the test.
  deps.internet_available = [] { return true; };
  platform::StopFlag stop;
  std::thread loop([&] { dashboard::watchdog_loop(env_, deps, stop); });
  // The loop ends only through the flag, so it is passed here; freeing the clock alone would leave
  // the loop cycling and the join waiting for good.
  JoinAtEnd join(env_, loop, &stop);
  ASSERT_TRUE(env_.waits_begun(1));  // the first cycle ran at once
  EXPECT_EQ(1u, env_.starts().size());

  {
    fs::create_directories(dir_ / "monitor_bug");
    // The lock lives as long as this block. The second cycle therefore meets a dead monitor and a
    // held session, and starts nothing; the closing brace releases the lock before the third
    // cycle.
    auto login = platform::FileLock::try_acquire(dir_ / "monitor_bug" / ".zelor_session.lock");
    ASSERT_TRUE(login.has_value());
    env_.child(0).exit(137);
    env_.advance(dashboard::kWatchdogPeriod);
    ASSERT_TRUE(env_.waits_begun(2));
    EXPECT_EQ(1u, env_.starts().size());
  }
  env_.advance(dashboard::kWatchdogPeriod);
  ASSERT_TRUE(env_.waits_begun(3));
  EXPECT_EQ(2u, env_.starts().size());
  EXPECT_TRUE(supervisor.running());
  // Exactly one event: the cycle that was held back by the login logs nothing, and only the real
  // restart is announced.
  EXPECT_EQ(std::vector<std::string>{"O monitor parou e foi reiniciado automaticamente."},
            testing::event_messages(dir_ / "monitor_bug.db", "monitor"));
  EXPECT_TRUE(testing::event_messages(dir_ / "monitor_bug.db", "internet").empty());
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(3, 15s), env_.waits());
}

TEST_F(SupervisionInProcess, AFailedWatchdogCycleIsReportedAndTheNextOneRuns) {
  int cycles = 0;
  platform::StopFlag stop;
  dashboard::WatchdogDeps deps{
      .internet_available = [&]() -> bool {
        if (++cycles == 1) throw std::runtime_error("database is locked");
        return true;
      },
      .monitoring_enabled =
          [&] {
            // Relies on internet_available being asked first in each cycle, since that is where
            // cycles is counted. Cycle 1 throws before reaching this point, cycle 2 passes, and
            // cycle 3 sets the flag that ends the loop.
            if (cycles == 3) stop.set();
            return false;
          },
      .login_in_progress = [] { return false; },
      .monitor_running = [] { return true; },
      .start_monitor = [] {},
      .log_event = [](std::string_view, std::string_view) {},
  };
  // The loop runs on the test's own thread, so its waits between cycles must pass without anyone
  // advancing the clock.
  env_.set_auto_advance(true);
  ::testing::internal::CaptureStderr();
  dashboard::watchdog_loop(env_, deps, stop);
  EXPECT_EQ("zelor-watchdog: ciclo falhou: database is locked\n", ::testing::internal::GetCapturedStderr());
  EXPECT_EQ(3, cycles);
}

TEST(ConnectivityProbe, OpensATcpConnectionOrFails) {
  // Port 0 lets the system pick a free port, which is read back below, so parallel runs do not
  // collide.
  platform::SocketHandle listening = platform::listen_loopback(0, 4);
  ASSERT_NE(platform::kNoSocket, listening);
  int port = platform::local_port(listening);
  // Nothing accepts the connection: the system completes the TCP handshake for a listening socket
  // by itself, and that is all the probe needs.
  EXPECT_TRUE(system::tcp_connect_probe("127.0.0.1", port, std::chrono::seconds(3)));
  platform::close_socket(listening);
  EXPECT_FALSE(system::tcp_connect_probe("127.0.0.1", port, std::chrono::seconds(3)));
  // The .invalid domain is reserved and never resolves, so this covers a failed name lookup, where
  // the case above covers a refused connection.
  EXPECT_FALSE(system::tcp_connect_probe("nome-que-nao-existe.invalid", 443, std::chrono::seconds(3)));
}

}  // namespace
}  // namespace zf
