// The real GTK tray icon on a private Xvfb display: no display or no tray
// host means no icon; with a tray manager present the whole tray runs, the
// indicator reaches the icon from its thread, and "Sair" ends it.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tests/xvfb_posix.h"
#include "tray/tray_gtk_linux.h"
#include "tray/zelor_tray.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace zf {
namespace {

using namespace std::chrono_literals;

// A 2x2 RGBA PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x06"
    "\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\x10\x50\x30\xf8\x0f\xc2\x0c\x30"
    "\x06\x00\x2b\xb4\x05\x7d\x5d\xb2\x6f\x42\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

// Owns the XEmbed tray selection, as a panel's notification area does.
class TrayManager {
 public:
  explicit TrayManager(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) throw std::runtime_error("no display");
    window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_, XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False), window_, CurrentTime);
    XSync(x_, False);
  }
  ~TrayManager() { XCloseDisplay(x_); }

 private:
  Display* x_;
  Window window_;
};

// The GTK facility, keeping hold of the icon it made.
class Watching : public tray::TrayFacility {
 public:
  explicit Watching(tray::TrayFacility& real) : real_(real) {}
  bool available() override { return real_.available(); }
  tray::TrayImage load_image(const std::filesystem::path& path) override { return real_.load_image(path); }
  std::unique_ptr<tray::TrayIcon> create_icon(const std::string& name, const tray::TrayImage& image,
                                              const std::string& title) override {
    auto icon = real_.create_icon(name, image, title);
    icon_ = icon.get();
    return icon;
  }
  std::atomic<tray::TrayIcon*> icon_{nullptr};

 private:
  tray::TrayFacility& real_;
};

TEST(TrayGtk, RunsUnderXvfbAndQuitsThroughTheMenu) {
  testing::TempDir dir;
  testing::ScopedDatabase db(dir / "monitor_bug.db");
  for (const char* name : {"tray-active.png", "tray-inactive.png"}) testing::write_file(dir / name, kPng);
  testing::write_file(dir / "broken.png", "not an image");
  // No session bus: nothing is started to provide one.
  testing::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  testing::unset_env("WAYLAND_DISPLAY");
  testing::unset_env("DISPLAY");

  auto facility = tray::gtk_tray_facility(platform::Env::real());
  EXPECT_FALSE(facility->available());

  testing::Xvfb xvfb;
  testing::set_env("DISPLAY", xvfb.display());
  EXPECT_FALSE(facility->available()) << "a display without a tray host";
  TrayManager manager(xvfb.display());
  ASSERT_TRUE(facility->available());

  tray::TrayImage image = facility->load_image(dir / "tray-active.png");
  EXPECT_EQ(2, image.width);
  EXPECT_EQ(2, image.height);
  EXPECT_EQ((std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xff}), std::vector<std::uint8_t>(image.rgba.begin(), image.rgba.begin() + 4));
  EXPECT_THROW(facility->load_image(dir / "missing.png"), std::runtime_error);
  EXPECT_THROW(facility->load_image(dir / "broken.png"), std::runtime_error);

  httplib::Server dashboard;
  std::atomic<int> quits{0};
  dashboard.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"running": true, "monitor_connected": true, "monitor_error": ""})", "application/json");
  });
  dashboard.Post("/sistema/sair", [&](const httplib::Request&, httplib::Response& res) {
    ++quits;
    res.status = 204;
  });
  int port = dashboard.bind_to_any_port("127.0.0.1");
  std::thread server([&] { dashboard.listen_after_bind(); });

  Watching watching(*facility);
  tray::TrayConfig config{
      .url = "http://127.0.0.1:" + std::to_string(port) + "/",
      .base_dir = dir.path(),
      .branding_dir = dir.path(),
      .dashboard_command = {"/bin/false"},
      .facility = &watching,
      .open_url = [](const std::string& url) { ADD_FAILURE() << "opened " << url; },
      .version = "9.9.9",
      .health_period = 50ms,
  };
  // Once the indicator has turned the icon healthy, "Sair" is clicked.
  std::atomic<bool> clicked{false};
  std::thread user([&] {
    bool healthy = testing::eventually([&] {
      tray::TrayIcon* icon = watching.icon_;
      return icon && tray::gtk_icon_state(*icon).title == tray::HEALTHY_TITLE;
    }, 20s);
    EXPECT_TRUE(healthy);
    if (tray::TrayIcon* icon = watching.icon_) {
      EXPECT_EQ("tray-active", tray::gtk_icon_state(*icon).icon_name);
      clicked = tray::activate_gtk_menu_item(*icon, "Sair");
    }
  });
  EXPECT_EQ(0, tray::run_tray(platform::Env::real(), config));
  user.join();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(1, quits.load());
  dashboard.stop();
  server.join();

  // Images the tray cannot load end the run before any icon exists.
  config.branding_dir = dir / "nowhere";
  watching.icon_ = nullptr;
  EXPECT_THROW(tray::run_tray(platform::Env::real(), config), std::runtime_error);
  EXPECT_EQ(nullptr, watching.icon_.load());
}

}  // namespace
}  // namespace zf
