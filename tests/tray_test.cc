// The tray against real dashboard processes on loopback: one already
// running, one the tray starts, one that ends at once, one killed later;
// and "Sair" ending both. The icon is the fake facility.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "platform/platform.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Look;

class Tray : public ::testing::Test {
 protected:
  ~Tray() override {
    for (int pid : starts()) kill(pid, SIGKILL);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // A real dashboard on port_ over dir_; each start appends its process id
  // to starts.txt (exec keeps the id).
  std::vector<std::string> dashboard_command() const {
    std::string script = "echo $$ >> starts.txt; exec env ZELOR_PORT=" + std::to_string(port_) + " ZELOR_DATA_DIR='" +
                         dir_.path().string() + "' ZELOR_SKIP_STARTUP=1 ZELOR_TEST_PROBE_ADDRESS=127.0.0.1:1 '" +
                         testing::binary_path() + "' --dashboard >>dashboard.out 2>>dashboard.err";
    return {"/bin/sh", "-c", script};
  }

  std::vector<int> starts() const {
    std::istringstream in(testing::read_file(dir_ / "starts.txt"));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  zelor_tray::TrayConfig config(tray::TrayFacility* facility) {
    return {
        .url = url(),
        .base_dir = dir_.path(),
        .branding_dir = testing::write_branding(dir_ / "branding"),
        .dashboard_command = dashboard_command(),
        .facility = facility,
        .open_url =
            [this](const std::string& address) {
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
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

TEST_F(Tray, UsesTheDashboardThatAnswersAndItsMenuReachesIt) {
  testing::Dashboard dashboard(dir_.path());
  port_ = dashboard.port();
  testing::FakeFacility facility;
  testing::TrayRun run(config(&facility));
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());

  auto menu = icon->menu();
  const std::vector<std::string> texts = {"Abrir Zelor Fenwa", "Iniciar monitor", "Pausar monitor", "Suporte",
                                          "Instalar Atualizações", "Versão 9.9.9", "Sair"};
  ASSERT_EQ(13u, menu.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (i % 2) {
      EXPECT_TRUE(menu[i].separator) << i;
      continue;
    }
    EXPECT_FALSE(menu[i].separator);
    EXPECT_EQ(texts[i / 2], menu[i].text);
    EXPECT_EQ(i == 0, menu[i].is_default) << menu[i].text;
    EXPECT_EQ(i == 10, menu[i].disabled) << menu[i].text;
    EXPECT_EQ(i != 10, static_cast<bool>(menu[i].handler)) << menu[i].text;
  }

  icon->click("Pausar monitor");
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));
  icon->click("Iniciar monitor");
  EXPECT_EQ("1", dashboard.get("monitor_enabled"));
  for (const char* item : {"Abrir Zelor Fenwa", "Suporte", "Instalar Atualizações"}) icon->click(item);
  EXPECT_EQ((std::vector<std::string>{url(), std::string(zelor_tray::SUPPORT_URL), url() + "?view=notificacoes#updates"}),
            opened());

  // No monitor runs: the indicator shows the unhealthy look once.
  ASSERT_TRUE(icon->wait_looks(2));
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_TRUE(testing::eventually([&] { return dashboard.exit_status() == 0; }));
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ((std::vector<Look>{{"tray-inactive", "Zelor Fenwa"},
                               {"tray-inactive", std::string(zelor_tray::UNHEALTHY_TITLE)}}),
            icon->looks());
}

TEST_F(Tray, StartsADashboardOpensItOnceAndSairEndsBoth) {
  storage::set_setting("open_dashboard_once", "1");
  testing::FakeFacility facility;
  testing::TrayRun run(config(&facility));
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());
  ASSERT_EQ(1u, starts().size());
  EXPECT_EQ(std::vector<std::string>{url()}, opened());
  EXPECT_EQ("", storage::get_setting("open_dashboard_once"));

  int pid = starts()[0];
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_EQ(1u, starts().size());
  EXPECT_TRUE(events("sistema").empty());
}

TEST_F(Tray, ADashboardThatEndsAtOnceCutsEachAttemptShort) {
  storage::set_setting("open_dashboard_once", "1");
  auto settings = config(nullptr);
  settings.dashboard_command = {"/bin/sh", "-c", "echo $$ >> starts.txt; exit 3"};
  settings.open_on_start = true;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(0, zelor_tray::run_tray(settings));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(2u, starts().size());
  // The pause between attempts, but neither attempt's 60 probes.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ("1", storage::get_setting("open_dashboard_once"));
}

TEST_F(Tray, WithoutAnIconTheTrayLivesAsLongAsTheDashboardItStarted) {
  auto settings = config(nullptr);
  settings.open_on_start = true;
  testing::TrayRun run(settings);
  ASSERT_TRUE(testing::eventually([&] { return opened().size() == 2; }, 30s));
  EXPECT_EQ((std::vector<std::string>{url(), url()}), opened());
  EXPECT_EQ(1u, starts().size());
  EXPECT_FALSE(run.wait_end(500ms));

  httplib::Client client("127.0.0.1", port_);
  EXPECT_TRUE(client.Post("/sistema/sair"));
  EXPECT_TRUE(run.wait_end(10s));
}

// The real periods: the supervisor checks every 10 s, the indicator every 5 s.
TEST_F(Tray, AKilledDashboardIsReplacedAndTheIconShowsIt) {
  // A stand-in monitor found through the PID file, with a fresh heartbeat.
  auto monitor = platform::spawn({"sleep", "120"});
  testing::write_file(dir_ / ".monitor_bug.pid", std::to_string(monitor->pid()));
  storage::set_setting("monitor_connection_heartbeat", std::to_string(std::time(nullptr)));

  testing::FakeFacility facility;
  auto settings = config(&facility);
  settings.supervise_period = zelor_tray::TrayConfig{}.supervise_period;
  settings.health_period = zelor_tray::TrayConfig{}.health_period;
  testing::TrayRun run(settings);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon && icon->wait_running());
  const Look healthy{"tray-active", std::string(zelor_tray::HEALTHY_TITLE)};
  const Look unhealthy{"tray-inactive", std::string(zelor_tray::UNHEALTHY_TITLE)};
  ASSERT_TRUE(icon->wait_looks(2, 5s));
  EXPECT_EQ(healthy, icon->looks()[1]);

  ASSERT_EQ(1u, starts().size());
  kill(starts()[0], SIGKILL);
  ASSERT_TRUE(icon->wait_looks(3, 6s));
  EXPECT_EQ(unhealthy, icon->looks()[2]);
  ASSERT_TRUE(testing::eventually([&] { return starts().size() == 2; }, 11s));
  EXPECT_EQ(std::vector<std::string>{std::string(zelor_tray::RESTART_EVENT)}, events("sistema"));
  // The new dashboard finds the monitor again.
  ASSERT_TRUE(icon->wait_looks(4, 8s));
  EXPECT_EQ(healthy, icon->looks()[3]);

  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_FALSE(testing::process_alive(starts()[1]));
  // The dashboard stopped the monitor on its way out.
  EXPECT_TRUE(monitor->wait_for(5s));
}

TEST(TrayOpenUrl, SaysWhereTheDashboardIsWhenNoBrowserOpens) {
  testing::TempDir dir;
  testing::write_file(dir / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string path = platform::get_env("PATH").value_or("");
  setenv("PATH", dir.path().c_str(), 1);
  ::testing::internal::CaptureStdout();
  zelor_tray::open_url("http://127.0.0.1:8765/");
  std::string out = ::testing::internal::GetCapturedStdout();
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ("Abra o Zelor Fenwa no navegador: http://127.0.0.1:8765/\n", out);
}

}  // namespace
}  // namespace zf
