/*
 * Runs real dashboard processes over temporary data directories and checks how they start, find
 * and stop a monitor, then drives the watchdog's cycle in-process with scripted inputs. The
 * process tests post to /monitor/start and /monitor/stop and judge the outcome by /status and by
 * what the monitors leave in the directory: starts.txt, with a process id per start, and
 * .monitor_bug.pid, with the current one. Settings go straight into the database, which a
 * dashboard must have created first, because the fixture opens it without creating it. Each
 * directory is declared before its dashboard, so it outlives the process using it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dashboard/watchdog.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/fake_tdjson/fake_world.h"

namespace zf::testing {
namespace {

using namespace std::chrono_literals;

// No response counts as not running, so a true result also proves that the dashboard answered.
bool running(Dashboard& dashboard) {
  auto res = dashboard.client().Get("/status");
  return res && nlohmann::json::parse(res->body)["running"] == true;
}

std::vector<int> starts(const TempDir& dir) {
  std::istringstream in(read_file(dir / "starts.txt"));
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A stand-in monitor that no dashboard started, like one left by an earlier
// dashboard process: detached, so that its end is not the dashboard's to see.
int start_detached_monitor(const TempDir& dir) {
  // The file may already hold earlier starts, so only growth shows that the new monitor is up:
  // with one id in it, the wait below is for a second.
  std::size_t before = starts(dir).size();
  platform::start_detached({stand_in_monitor(), platform::path_utf8(dir.path())});
  EXPECT_TRUE(eventually([&] {
    // The size is compared first, so back() is not reached on an empty list. The PID file must
    // then name the newest start, or a test could go on while the file still names an earlier
    // monitor.
    return starts(dir).size() > before &&
           read_file(dir / ".monitor_bug.pid") == std::to_string(starts(dir).back()) + "\n";
  }));
  return starts(dir).back();
}

TEST(Supervision, OwnChildRunsInTheDataDirectoryAndAppendsToTheLogs) {
  TempDir dir;
  write_file(dir / "zelor_fenwa.log", "earlier\n");
  {
    // This first dashboard creates the database, stores the account and ends with the scope, so
    // the next one has the account from its very start.
    Dashboard setup(dir.path());
    setup.set("telegram_user_id", "42");
  }
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  // monitor_enabled is unset: the dashboard starts the monitor itself.
  ASSERT_TRUE(eventually([&] { return starts(dir).size() == 1; }));
  EXPECT_TRUE(running(dashboard));
  const std::string data_dir = platform::path_utf8(std::filesystem::absolute(dir.path()));
  // The kept "earlier" line shows that the log is appended to, and the directory in the next line
  // shows where the child runs. Both are polled, since the child writes them in its own time.
  EXPECT_TRUE(eventually([&] {
    return read_file(dir / "zelor_fenwa.log") == "earlier\nstarted in " + data_dir + "\n" &&
           read_file(dir / "zelor_fenwa_error.log") == "stderr line\n";
  }));

  // A second start while it runs starts nothing.
  ASSERT_TRUE(dashboard.client().Post("/monitor/start"));
  int pid = starts(dir).front();
  ASSERT_TRUE(dashboard.client().Post("/monitor/stop"));
  // Checked without polling: the stop request may answer only once the dashboard's own child has
  // ended.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(1u, starts(dir).size());
  EXPECT_FALSE(running(dashboard));  // and the PID file it left is cleaned up
  EXPECT_FALSE(std::filesystem::exists(dir / ".monitor_bug.pid"));

  ASSERT_TRUE(dashboard.client().Post("/monitor/start"));
  EXPECT_TRUE(eventually([&] { return starts(dir).size() == 2; }));
  EXPECT_TRUE(running(dashboard));
}

TEST(Supervision, MonitorOfAnotherDashboardIsFoundAndStoppedThroughThePidFile) {
  TempDir dir;
  // Started before the dashboard exists, so the PID file is the dashboard's only trace of it.
  int pid = start_detached_monitor(dir);
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  dashboard.set("telegram_user_id", "42");
  EXPECT_TRUE(running(dashboard));
  ASSERT_TRUE(dashboard.client().Post("/monitor/start"));
  EXPECT_EQ(1u, starts(dir).size());

  ASSERT_TRUE(dashboard.client().Post("/monitor/stop"));
  // Unlike an own child, this process may still be ending when the request returns, hence the two
  // seconds of grace.
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 2s));
  EXPECT_FALSE(std::filesystem::exists(dir / ".monitor_bug.pid"));
  EXPECT_FALSE(running(dashboard));
}

TEST(Supervision, StaleOrUnreadablePidFilesAreRemoved) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // Keeps the dashboard from starting a monitor, whose own PID file would replace the contents
  // written below.
  dashboard.set("monitor_enabled", "0");
  // A process id that existed and is gone.
  auto gone = run_process({"/bin/sh", "-c", "echo $$"});
  // The first content is the number of an ended shell, and "abc" is no number. 0 and -1 are
  // numbers but not process ids: POSIX kill() takes them for the caller's group and for every
  // process it may signal, so they must not pass for a running monitor.
  for (std::string content : {gone.out, std::string("abc"), std::string(""), std::string("0"), std::string("-1")}) {
    write_file(dir / ".monitor_bug.pid", content);
    EXPECT_FALSE(running(dashboard)) << content;
    EXPECT_FALSE(std::filesystem::exists(dir / ".monitor_bug.pid")) << content;
  }
}

// Starts that overlap (the watchdog and a request, or two requests) start
// one monitor: a second one would outlive its dropped handle unreaped, and
// its zombie would pass for a running monitor through the PID file.
TEST(Supervision, OverlappingStartsStartOneMonitor) {
  TempDir dir;
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  dashboard.set("telegram_user_id", "42");
  std::vector<std::thread> posts;
  for (int i = 0; i < 8; ++i) posts.emplace_back([&] { dashboard.client().Post("/monitor/start"); });
  for (auto& post : posts) post.join();
  // Counts the dashboard's child processes instead of the lines in starts.txt, so a second monitor
  // that has not yet recorded its start would show up too.
  EXPECT_EQ(1u, live_children(dashboard.pid()).size());

  ASSERT_TRUE(dashboard.client().Post("/monitor/stop"));
  EXPECT_TRUE(live_children(dashboard.pid()).empty());
  EXPECT_FALSE(running(dashboard));
}

TEST(Supervision, OwnChildEndedWhileAnotherMonitorRuns) {
  TempDir dir;
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  dashboard.set("telegram_user_id", "42");
  ASSERT_TRUE(dashboard.client().Post("/monitor/start"));
  ASSERT_TRUE(eventually([&] { return starts(dir).size() == 1; }));
  // Ends the dashboard's child behind its back. The detached monitor then takes over the PID file,
  // so /status has to look past the ended child to that file.
  platform::kill_process(starts(dir).front());
  int other = start_detached_monitor(dir);
  EXPECT_TRUE(running(dashboard));
  // The detached monitor is outside the dashboard's process group and would outlive the test
  // without this.
  platform::kill_process(other);
}

// The real monitor role, started through app_command, against the fake
// libtdjson with a logged-in account.
TEST(Supervision, RealMonitorRoleIsStartedAndStopped) {
  TempDir dir;
  fake_td::write_world(dir / "monitor_bug", fake_td::sample_world());
  Dashboard dashboard(dir.path(), {{"ZELOR_TDJSON_PATH", fake_td::library_path()},
                                   {"TELEGRAM_API_ID", "12345"},
                                   {"TELEGRAM_API_HASH", "0123456789abcdef"}});
  dashboard.set("telegram_user_id", "700100200");
  ASSERT_TRUE(dashboard.client().Post("/monitor/start"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / ".monitor_bug.pid"); }, 20s))
      << read_file(dir / "zelor_fenwa_error.log");
  int pid = std::stoi(read_file(dir / ".monitor_bug.pid"));
  EXPECT_TRUE(running(dashboard));
  ASSERT_TRUE(dashboard.client().Post("/monitor/stop"));
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 2s));
  EXPECT_TRUE(eventually([&] { return !running(dashboard); }, 2s));
}

// Scripted answers for the watchdog and a record of what it did. The callbacks hold this object's
// address, so it must stay in place while they are in use. start_monitor only counts and leaves
// `running` as it was, so a stopped monitor looks stopped again in the next cycle.
struct FakeWorld {
  std::vector<bool> online;  // one value per cycle
  // Index into `online`, moved by run(). It equals the size once run() is over, so
  // internet_available may be called only during a cycle.
  std::size_t cycle = 0;
  bool enabled = true;
  bool login = false;
  bool running = false;
  int starts = 0;
  std::vector<std::pair<std::string, std::string>> events;

  dashboard::WatchdogDeps deps() {
    return {
        .internet_available = [this] { return online[cycle]; },
        .monitoring_enabled = [this] { return enabled; },
        .login_in_progress = [this] { return login; },
        .monitor_running = [this] { return running; },
        .start_monitor = [this] { ++starts; },
        .log_event = [this](std::string_view type,
                            std::string_view message) { events.emplace_back(type, message); },
    };
  }
  void run() {
    // One state serves all the cycles, which lets the watchdog report changes of the connection
    // rather than its condition.
    dashboard::WatchdogState state;
    auto d = deps();
    for (cycle = 0; cycle < online.size(); ++cycle) dashboard::watchdog_cycle(state, d);
  }
};

TEST(Watchdog, EventsAndRestartsByCycle) {
  const std::pair<std::string, std::string> back{"internet", "A internet voltou. O monitoramento será retomado."};
  const std::pair<std::string, std::string> lost{"internet",
                                                 "A internet foi interrompida. Aguardando a conexão voltar."};
  const std::pair<std::string, std::string> restart{"monitor", "O monitor parou e foi reiniciado automaticamente."};

  FakeWorld offline_then_online{.online = {false, true}};
  offline_then_online.run();
  // Offline in the first cycle logs nothing; the second logs the return and then the restart, in
  // that order. The extra parentheses keep the macro from splitting its arguments at the comma.
  EXPECT_EQ((std::vector{back, restart}), offline_then_online.events);
  EXPECT_EQ(1, offline_then_online.starts);

  FakeWorld online_then_offline{.online = {true, false, false}, .running = true};
  online_then_offline.run();
  // Two offline cycles in a row give one event, because only the change from online to offline is
  // reported.
  EXPECT_EQ((std::vector{lost}), online_then_offline.events);

  FakeWorld disabled{.online = {true, true}, .enabled = false};
  disabled.run();
  EXPECT_TRUE(disabled.events.empty());
  EXPECT_EQ(0, disabled.starts);

  // A login in progress holds the start back although monitoring is enabled and the monitor is
  // stopped.
  FakeWorld login{.online = {true}, .login = true};
  login.run();
  EXPECT_EQ(0, login.starts);

  // Without an account the start declines, and the event repeats each cycle.
  FakeWorld no_account{.online = {true, true, true}};
  no_account.run();
  EXPECT_EQ(3u, no_account.events.size());
  EXPECT_EQ(3, no_account.starts);
}

}  // namespace
}  // namespace zf::testing
