// The tray hosts the desktop notification presenters: the Windows icon's
// balloons show what the monitor queued; on macOS a packaged tray starts
// the notification centre's presenter, and a failed start is only noted.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/native_notifications.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

using namespace std::chrono_literals;

class BalloonTrayIcon : public testing::FakeIcon, public alerts::BalloonIcon {
 public:
  using FakeIcon::FakeIcon;
  void notify(const std::string& text, const std::string& title) override {
    std::lock_guard lock(mutex_);
    // Stored title first although the text arrives first, so a pair reads in the order
    // enqueue_notification takes them.
    balloons_.emplace_back(title, text);
  }
  std::vector<std::pair<std::string, std::string>> balloons() {
    std::lock_guard lock(mutex_);
    return balloons_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> balloons_;
};

// Gives the tray the icon itself, since the base's forwarding wrapper is no BalloonIcon. The tray
// therefore owns it, and the pointer kept here is good only until the run lets the icon go.
class BalloonFacility : public testing::FakeFacility {
 public:
  std::unique_ptr<tray::TrayIcon> create_icon(const std::string&, const tray::TrayImage& image,
                                              const std::string& title) override {
    auto icon = std::make_unique<BalloonTrayIcon>(testing::Look{image.source.stem().string(), title});
    icon_ = icon.get();
    return icon;
  }
  // Hides the base's own icon_, which stays null here: wait on this one, not on icon().
  std::atomic<BalloonTrayIcon*> icon_{nullptr};
};

tray::TrayConfig config_for(const testing::TempDir& dir, const testing::DashboardStandIn& dashboard,
                                  tray::TrayFacility& facility, platform::System system) {
  return {
      .url = dashboard.url(),
      .base_dir = dir.path(),
      .branding_dir = testing::write_branding(dir / "branding"),
      .dashboard_command = {"/bin/false"},
      .facility = &facility,
      .open_url = [](const std::string&) {},
      .system = system,
      .packaged = true,
  };
}

TEST(TrayPresenters, WindowsBalloonsShowTheQueuedNotifications) {
  testing::TempDir dir;
  testing::ScopedDatabase db(dir / "monitor_bug.db");
  testing::DashboardStandIn dashboard;
  BalloonFacility facility;
  // Declared last so that it is destroyed first: its thread is joined while the facility,
  // dashboard and database still exist.
  testing::TrayRun run(config_for(dir, dashboard, facility, platform::System::kWindows));
  ASSERT_TRUE(testing::eventually([&] { return facility.icon_.load() != nullptr; }));
  BalloonTrayIcon* icon = facility.icon_;
  ASSERT_TRUE(icon->wait_running());

  alerts::enqueue_notification("BUG detectado", "Ana: o app caiu", platform::Env::real().wall_seconds());
  ASSERT_TRUE(testing::eventually([&] { return !icon->balloons().empty(); }, 5s));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"BUG detectado", "Ana: o app caiu"}}), icon->balloons());
  // Recorded once the balloon was shown.
  EXPECT_TRUE(testing::eventually([] { return storage::get_setting("native_notification_status") == "ready"; }));
  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(10s));
}

TEST(TrayPresenters, MacosPresenterStartsInAPackagedTrayAndMayFail) {
  const struct {
    bool packaged;
    bool fails;
    int starts;
    // "unset" is the fallback handed to get_setting below, so it means no status was stored.
    const char* status;
  } cases[] = {
      {true, false, 1, "unset"},
      {true, true, 1, "unavailable"},
      {false, false, 0, "unset"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::ScopedDatabase db(dir / "monitor_bug.db");
    testing::DashboardStandIn dashboard;
    testing::FakeFacility facility;
    auto config = config_for(dir, dashboard, facility, platform::System::kMacos);
    config.packaged = c.packaged;
    // The callback holds these by reference, and they are read only after wait_end has seen the
    // run finish.
    int starts = 0;
    std::vector<std::string> opened;
    config.open_url = [&](const std::string& url) { opened.push_back(url); };
    config.start_macos_presenter = [&](std::function<void()> open_dashboard,
                                       std::shared_ptr<const alerts::StopFlag> stopping) {
      // Counted before the throw, so a failed start still gives 1 but opens nothing.
      ++starts;
      EXPECT_FALSE(stopping->is_set());
      if (c.fails) throw std::runtime_error("no bridge");
      open_dashboard();  // what a click on a notification does
      return std::shared_ptr<void>(std::make_shared<int>(0));
    };
    testing::TrayRun run(config);
    testing::FakeIcon* icon = facility.icon();
    ASSERT_TRUE(icon && icon->wait_running());
    icon->click("Sair");
    EXPECT_TRUE(run.wait_end(10s));
    EXPECT_EQ(c.starts, starts);
    EXPECT_EQ(c.status, storage::get_setting("native_notification_status", "unset"));
    // Only the first row, packaged and not failing, expects the dashboard's URL; the other two
    // expect an empty list.
    EXPECT_EQ(c.starts && !c.fails ? std::vector<std::string>{dashboard.url()} : std::vector<std::string>{}, opened);
  }
}

}  // namespace
}  // namespace zf
