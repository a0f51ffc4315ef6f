// The tray against real dashboard processes on loopback (one already
// running, one the tray starts and "Sair" ends), and in process over a
// FakeEnv for its timing: attempts that end at once, a dashboard that stops
// answering. The icon is the fake facility.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/settings_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/fake_env.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Look;

// The fixture for real processes. Members are built in declaration order and destroyed in reverse:
// db_, starts_ and the environment all depend on dir_, so it comes first and goes last. A test
// that uses an existing dashboard sets port_ before calling config(), which copies it into the
// environment and the address.
class Tray : public ::testing::Test {
 protected:
  // A destructor's body runs before the members are destroyed, so dashboards left running by an
  // assertion that ended a test early are killed while their data directory still exists.
  ~Tray() override {
    for (int pid : starts()) platform::kill_process(pid);
  }

  // Reads port_ at each call, so after a test has changed port_ the expected addresses follow it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The real system, where each dashboard the tray starts is recorded and
  // writes to dashboard.out and dashboard.err.
  class Starts : public platform::EnvWrapper {
   public:
    explicit Starts(const fs::path& dir) : EnvWrapper(platform::Env::real()), dir_(dir) {}
    std::unique_ptr<platform::Child> spawn(const std::vector<std::string>& argv,
                                           const platform::SpawnOptions& options) override {
      // The caller's options are const, so a copy takes the two log paths; the other options pass
      // through as the tray set them.
      platform::SpawnOptions logged = options;
      logged.stdout_path = dir_ / "dashboard.out";
      logged.stderr_path = dir_ / "dashboard.err";
      // The qualified call reaches the wrapped real environment; a plain spawn() here would call
      // this override again.
      auto child = EnvWrapper::spawn(argv, logged);
      // Locked after the start, so a slow spawn does not hold up a test that is reading pids()
      // from its own thread.
      std::lock_guard lock(mutex_);
      pids_.push_back(child->pid());
      return child;
    }
    std::vector<int> pids() {
      std::lock_guard lock(mutex_);
      return pids_;
    }

   private:
    fs::path dir_;
    std::mutex mutex_;
    std::vector<int> pids_;
  };

  std::vector<int> starts() { return starts_.pids(); }

  // A dashboard started by the tray serves port_ over dir_; it inherits
  // this environment, set before the tray's threads exist.
  tray::TrayConfig config(tray::TrayFacility* facility) {
    // Each value is a ScopedEnv in a list, whose elements stay where they were built as more are
    // added; they last until the fixture goes, so dashboards restarted later inherit them too.
    env_.emplace_back("ZELOR_PORT", std::to_string(port_));
    env_.emplace_back("ZELOR_DATA_DIR", dir_.path());
    env_.emplace_back("ZELOR_SKIP_STARTUP", "1");
    env_.emplace_back("ZELOR_TEST_PROBE_ADDRESS", "127.0.0.1:1");
    // Real time passes in these tests, so the periods are cut to 300 ms and 50 ms and several
    // rounds fit into a second. Addresses to open are collected in opened_ instead of reaching a
    // browser.
    return {
        .url = url(),
        .base_dir = dir_.path(),
        .branding_dir = testing::write_branding(dir_ / "branding"),
        .dashboard_command = {testing::binary_path(), "--dashboard"},
        .facility = facility,
        .open_url =
            [this](const std::string& address) {
              // The tray may call this from its own thread while the test reads opened(); both
              // take mutex_.
              std::lock_guard lock(mutex_);
              opened_.push_back(address);
            },
        .version = "9.9.9",
        .supervise_period = 300ms,
        .health_period = 50ms,
    };
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::vector<std::string> events(const std::string& type) {
    return testing::event_messages(dir_ / "monitor_bug.db", type);
  }

  testing::TempDir dir_;
  testing::ScopedDatabase db_{dir_ / "monitor_bug.db"};
  int port_ = testing::free_port();
  std::list<testing::ScopedEnv> env_;
  Starts starts_{dir_.path()};
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(Tray, UsesTheDashboardThatAnswersAndItsMenuReachesIt) {
  testing::Dashboard dashboard(dir_.path());
  // Must precede config(): the tray then finds this running dashboard at its address and has no
  // reason to start one, which the empty starts() below confirms.
  port_ = dashboard.port();
  testing::FakeFacility facility;
  testing::TrayRun run(config(&facility), starts_);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());

  auto menu = icon->menu();
  const std::vector<std::string> texts = {"Abrir Zelor Fenwa", "Iniciar monitor", "Pausar monitor", "Suporte",
                                          "Instalar Atualizações", "Versão 9.9.9", "Sair"};
  // Seven texts with a separator between neighbours make 7 + 6 = 13 entries. It is an ASSERT
  // because the loop indexes texts by i / 2, which reaches 6 at most for 13 entries.
  ASSERT_EQ(13u, menu.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (i % 2) {
      EXPECT_TRUE(menu[i].separator) << i;
      continue;
    }
    EXPECT_FALSE(menu[i].separator);
    // Even positions hold the texts: entry 10 is texts[5], the version line, the one item that is
    // disabled and has no handler.
    EXPECT_EQ(texts[i / 2], menu[i].text);
    EXPECT_EQ(i == 0, menu[i].is_default) << menu[i].text;
    EXPECT_EQ(i == 10, menu[i].disabled) << menu[i].text;
    EXPECT_EQ(i != 10, static_cast<bool>(menu[i].handler)) << menu[i].text;
  }

  // The setting is read back without waiting, so the click must have finished its request to the
  // dashboard by the time it returns.
  icon->click("Pausar monitor");
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));
  icon->click("Iniciar monitor");
  EXPECT_EQ("1", dashboard.get("monitor_enabled"));
  for (const char* item : {"Abrir Zelor Fenwa", "Suporte", "Instalar Atualizações"}) icon->click(item);
  EXPECT_EQ((std::vector<std::string>{url(), std::string(tray::SUPPORT_URL), url() + "?view=notificacoes#updates"}),
            opened());

  // No monitor runs: the indicator shows the unhealthy look once.
  ASSERT_TRUE(icon->wait_looks(2));
  // Clicked after the second look has arrived. The health check runs each 50 ms, yet the list
  // below holds two looks: a repeated state must not set the icon again.
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  // The dashboard is a process of its own and may end a little after the tray does, hence the
  // polling.
  EXPECT_TRUE(testing::eventually([&] { return dashboard.exit_status() == 0; }));
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ((std::vector<Look>{{"tray-inactive", "Zelor Fenwa"},
                               {"tray-inactive", std::string(tray::UNHEALTHY_TITLE)}}),
            icon->looks());
}

TEST_F(Tray, StartsADashboardOpensItOnceAndSairEndsBoth) {
  // Stored before the tray starts. Opening the dashboard uses the setting up, so it reads back
  // empty below and a later start would not open it again.
  storage::set_setting("open_dashboard_once", "1");
  testing::FakeFacility facility;
  testing::TrayRun run(config(&facility), starts_);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());
  ASSERT_EQ(1u, starts().size());
  EXPECT_EQ(std::vector<std::string>{url()}, opened());
  EXPECT_EQ("", storage::get_setting("open_dashboard_once"));

  int pid = starts()[0];
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_FALSE(testing::process_alive(pid));
  // Still one start, and no "sistema" event: the supervisor must not take the end caused by "Sair"
  // for a failure and bring the dashboard back.
  EXPECT_EQ(1u, starts().size());
  EXPECT_TRUE(events("sistema").empty());
}

TEST_F(Tray, WithoutAnIconTheTrayLivesAsLongAsTheDashboardItStarted) {
  auto settings = config(nullptr);
  settings.open_on_start = true;
  testing::TrayRun run(settings, starts_);
  // Two openings are expected here, while the in-process test with an icon and the same
  // open_on_start sees one. The limit is 30 s because a real process has to come up first.
  ASSERT_TRUE(testing::eventually([&] { return opened().size() == 2; }, 30s));
  EXPECT_EQ((std::vector<std::string>{url(), url()}), opened());
  EXPECT_EQ(1u, starts().size());
  // 500 ms is longer than one supervise period of 300 ms, so the tray has been through a round and
  // is still alive.
  EXPECT_FALSE(run.wait_end(500ms));

  httplib::Client client("127.0.0.1", port_);
  // The quit comes from the dashboard's side this time. With no icon there is nothing to stay for,
  // so the tray has to end instead of starting another.
  EXPECT_TRUE(client.Post("/sistema/sair"));
  EXPECT_TRUE(run.wait_end(10s));
}

// The tray over a FakeEnv: the dashboards it starts are recorded children,
// and a stand-in on loopback answers for them; periods are the fake clock's.
class TrayInProcess : public ::testing::Test {
 protected:
  // Each start brings the stand-in up, as a dashboard starting would; with
  // `ends_at_once`, the child has ended before the tray looks at it.
  class Starting : public platform::EnvWrapper {
   public:
    // The same FakeEnv is kept twice: as the wrapped environment for the other calls, and as fake_
    // to reach child() and starts().
    Starting(testing::FakeEnv& env, testing::DashboardStandIn& dashboard) : EnvWrapper(env), fake_(env), dashboard_(dashboard) {}
    std::unique_ptr<platform::Child> spawn(const std::vector<std::string>& argv,
                                           const platform::SpawnOptions& options) override {
      auto child = fake_.spawn(argv, options);
      // The child just spawned is the last recorded start, so its index is the count less one, 0
      // after the first. This branch leaves the DashboardStandIn alone, so it keeps whatever
      // answer the test chose.
      if (ends_at_once) fake_.child(fake_.starts().size() - 1).exit(3);
      else dashboard_.set(testing::DashboardStandIn::kHealthy);
      return child;
    }
    // A plain bool read by spawn(); tests set it before the tray runs, so no thread reads it while
    // it changes.
    bool ends_at_once = false;

   private:
    testing::FakeEnv& fake_;
    testing::DashboardStandIn& dashboard_;
  };

  // Periods and open_url are left at their defaults: the supervisor then waits 10 s and the
  // indicator 5 s on the fake clock, and opened addresses show up in fake_.opened_urls().
  tray::TrayConfig config(tray::TrayFacility* facility) {
    return {
        .url = dashboard_.url(),
        .base_dir = dir_.path(),
        .branding_dir = testing::write_branding(dir_ / "branding"),
        .dashboard_command = {"zelor-fenwa", "--dashboard"},
        .facility = facility,
        .version = "9.9.9",
    };
  }
  std::vector<std::string> events(const std::string& type) {
    return testing::event_messages(dir_ / "monitor_bug.db", type);
  }

  testing::TempDir dir_;
  testing::ScopedDatabase db_{dir_ / "monitor_bug.db"};
  testing::DashboardStandIn dashboard_;
  testing::FakeEnv fake_;
  // Holds references to fake_ and dashboard_, so it must be declared after both.
  Starting env_{fake_, dashboard_};
};

TEST_F(TrayInProcess, ADashboardThatEndsAtOnceCutsEachAttemptShort) {
  storage::set_open_dashboard_once(true);
  dashboard_.set(testing::DashboardStandIn::kServerError);
  env_.ends_at_once = true;
  // run_tray() runs on the test's own thread here, so nobody else could move the fake clock;
  // without this its first wait would block the test.
  fake_.set_auto_advance(true);
  auto settings = config(nullptr);
  settings.open_on_start = true;
  EXPECT_EQ(0, tray::run_tray(env_, settings));
  ASSERT_EQ(2u, fake_.starts().size());
  EXPECT_EQ((std::vector<std::string>{"zelor-fenwa", "--dashboard"}), fake_.starts()[0].argv);
  EXPECT_EQ(dir_.path(), fake_.starts()[0].options.working_dir);
  // The pause between attempts, but neither attempt's 60 probes.
  EXPECT_EQ(std::vector<std::chrono::milliseconds>{1s}, fake_.waits());
  EXPECT_TRUE(fake_.opened_urls().empty());
  // Nothing was opened, so the request to open once must survive for the next start.
  EXPECT_TRUE(storage::open_dashboard_once());
}

TEST_F(TrayInProcess, ADashboardThatStopsAnsweringIsReplacedAndTheIconShowsIt) {
  dashboard_.set(testing::DashboardStandIn::kServerError);
  testing::FakeFacility facility;
  auto settings = config(&facility);
  settings.open_on_start = true;
  testing::TrayRun run(settings, env_);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());
  ASSERT_EQ(1u, fake_.starts().size());
  EXPECT_EQ(std::vector<std::string>{dashboard_.url()}, fake_.opened_urls());
  const Look healthy{"tray-active", std::string(tray::HEALTHY_TITLE)};
  const Look unhealthy{"tray-inactive", std::string(tray::UNHEALTHY_TITLE)};
  ASSERT_TRUE(icon->wait_looks(2));
  EXPECT_EQ(healthy, icon->looks()[1]);
  // The count is a running total. Advancing before both threads wait would let one begin its wait
  // from the later time and miss the step.
  ASSERT_TRUE(fake_.waits_begun(2));  // the supervisor and the indicator wait

  // The dashboard dies: the indicator sees it within its 5 s...
  dashboard_.set(testing::DashboardStandIn::kServerError);
  // Both halves of a dead dashboard are needed: the address stops answering and the child has
  // ended.
  fake_.child(0).exit(137);
  fake_.advance(5s);
  ASSERT_TRUE(icon->wait_looks(3));
  EXPECT_EQ(unhealthy, icon->looks()[2]);
  // The indicator only shows the state; at 5 s the supervisor is not yet due, so there is still
  // one start.
  EXPECT_EQ(1u, fake_.starts().size());
  ASSERT_TRUE(fake_.waits_begun(3));
  // ...and the supervisor replaces it at its 10 s.
  fake_.advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return fake_.starts().size() == 2; }));
  EXPECT_EQ(std::vector<std::string>{std::string(tray::RESTART_EVENT)}, events("sistema"));
  // Three waits had begun, and at 10 s both threads finish one and begin another: 3 + 2 = 5. The
  // indicator's check at 10 s races with the restart, so the healthy look is only certain after
  // the one at 15 s.
  ASSERT_TRUE(fake_.waits_begun(5));
  fake_.advance(5s);
  ASSERT_TRUE(icon->wait_looks(4));
  EXPECT_EQ(healthy, icon->looks()[3]);

  // "Sair": the dashboard is asked to quit, and what stays is terminated.
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_EQ(1, dashboard_.quits());
  // The fake child does not end on the quit request, so the tray has to signal it. Index 1 is the
  // replacement.
  EXPECT_EQ(std::vector<std::string>{"TERM"}, fake_.child(1).signals());
  EXPECT_EQ(4u, icon->looks().size());
  // The supervisor waited 10 s twice (before and after the restart), the
  // indicator 5 s each time.
  const auto waits = fake_.waits();
  EXPECT_EQ(2, std::count(waits.begin(), waits.end(), 10s));
  // Compared with the total instead of a fixed number, since the indicator may or may not have
  // begun its next wait when "Sair" arrives.
  EXPECT_EQ(waits.size() - 2, static_cast<std::size_t>(std::count(waits.begin(), waits.end(), 5s)));
}

// Another program holds the port: every dashboard ends at once. The user is
// told once, and the icon's title says it until a dashboard answers again.
TEST_F(TrayInProcess, ABusyPortIsToldOnceAndShownInTheTitle) {
  dashboard_.set(testing::DashboardStandIn::kServerError);
  env_.ends_at_once = true;
  // Changed by the test while the tray calls port_taken from its own thread.
  std::atomic<bool> taken{true};
  std::mutex mutex;
  std::vector<std::string> told;
  testing::FakeFacility facility;
  auto settings = config(&facility);
  // This number serves the port_taken question and the message; the address probed is still the
  // one of dashboard_.
  settings.port = 48765;
  settings.port_taken = [&](int port) {
    EXPECT_EQ(48765, port);
    return taken.load();
  };
  settings.show_message = [&](const std::string& message) {
    std::lock_guard lock(mutex);
    told.push_back(message);
  };
  auto messages = [&] {
    std::lock_guard lock(mutex);
    return told;
  };
  const std::string busy = "O painel não conseguiu usar a porta 48765.";
  // Declared after everything the callbacks capture by reference, so it is destroyed first, also
  // when an assertion returns early.
  testing::TrayRun run(settings, env_);
  ASSERT_TRUE(fake_.waits_begun(1));  // the pause between the two attempts
  fake_.advance(1s);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());
  ASSERT_TRUE(icon->wait_looks(2));
  EXPECT_EQ((Look{"tray-inactive", busy}), icon->looks()[1]);
  EXPECT_EQ(std::vector<std::string>{busy}, messages());
  EXPECT_EQ(2u, fake_.starts().size());

  // Each supervisor round starts a dashboard again, and tells nobody again.
  for (int round = 0; round < 3; ++round) {
    // One pause at startup and the first wait of both threads make 3. Each round adds 3: the
    // indicator's at 5 s, then both at 10 s. So round 1 expects 6 and 7, and the step after the
    // loop 12.
    ASSERT_TRUE(fake_.waits_begun(3 + 3 * round));
    fake_.advance(5s);
    ASSERT_TRUE(fake_.waits_begun(4 + 3 * round));
    fake_.advance(5s);
    // A supervisor round makes a single attempt, unlike the two at startup: 3, 4 and 5 starts
    // after the three rounds.
    ASSERT_TRUE(testing::eventually([&] { return fake_.starts().size() == 3u + round; }));
  }
  EXPECT_EQ(std::vector<std::string>{busy}, messages());
  EXPECT_EQ(2u, icon->looks().size());

  // The port is free again and a dashboard answers: the usual looks.
  taken = false;
  dashboard_.set(testing::DashboardStandIn::kHealthy);
  ASSERT_TRUE(fake_.waits_begun(12));
  fake_.advance(5s);
  ASSERT_TRUE(icon->wait_looks(3));
  EXPECT_EQ((Look{"tray-active", std::string(tray::HEALTHY_TITLE)}), icon->looks()[2]);
  // The supervisor is due at this step as well, and its dashboards still end at once, but
  // port_taken now says no: the title must be the usual unhealthy one, not the port message.
  dashboard_.set(testing::DashboardStandIn::kServerError);
  ASSERT_TRUE(fake_.waits_begun(13));
  fake_.advance(5s);
  ASSERT_TRUE(icon->wait_looks(4));
  EXPECT_EQ((Look{"tray-inactive", std::string(tray::UNHEALTHY_TITLE)}), icon->looks()[3]);
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_EQ(std::vector<std::string>{busy}, messages());
}

TEST(TrayPort, InUseWhileAnotherSocketListensThere) {
  platform::SocketHandle held = platform::listen_loopback();
  ASSERT_NE(platform::kNoSocket, held);
  // Read back from the socket, so no fixed number can collide with another program; closing that
  // same socket must turn the answer around.
  int port = platform::local_port(held);
  EXPECT_TRUE(tray::port_in_use(port));
  platform::close_socket(held);
  EXPECT_FALSE(tray::port_in_use(port));
  EXPECT_EQ("O painel não conseguiu usar a porta 8765.", tray::port_message(8765));
}

TEST(TrayOpenUrl, SaysWhereTheDashboardIsWhenNoBrowserOpens) {
  testing::TempDir dir;
  // Shadows the system's opener with one that fails. Its /bin/sh is an absolute path, so it still
  // runs with PATH reduced to this directory.
  testing::write_file(dir / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string out;
  {
    // PATH is replaced just for this block, so the rest of the test program gets its own back.
    testing::ScopedEnv path("PATH", dir.path());
    ::testing::internal::CaptureStdout();
    tray::open_url(platform::Env::real(), "http://127.0.0.1:8765/");
    out = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ("Abra o Zelor Fenwa no navegador: http://127.0.0.1:8765/\n", out);
}

}  // namespace
}  // namespace zf
