// The tray's health predicate over /status answers of every shape, and the
// indicator that shows it, against a stand-in dashboard on loopback.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "storage/storage.h"
#include "system/platform.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/tray_health.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

using nlohmann::json;
using tray_health::tray_is_healthy;
using tray_health::tray_is_healthy_body;

TEST(TrayHealth, HealthyOnlyWhenRunningConnectedAndWithoutError) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"running": true, "monitor_connected": true, "monitor_error": ""})", true},
      {R"({"running": true, "monitor_connected": true})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": null})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": false})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": 0})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": []})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": {}})", true},
      {R"({"running": true, "monitor_connected": true, "monitor_error": "Sessão expirada"})", false},
      {R"({"running": true, "monitor_connected": true, "monitor_error": 1})", false},
      {R"({"running": true, "monitor_connected": true, "monitor_error": [0]})", false},
      {R"({"running": 1, "monitor_connected": true, "monitor_error": ""})", false},
      {R"({"running": "true", "monitor_connected": true, "monitor_error": ""})", false},
      {R"({"monitor_connected": true, "monitor_error": ""})", false},
      {R"({"running": true, "monitor_connected": false, "monitor_error": ""})", false},
      {R"({"running": true, "monitor_error": ""})", false},
      {R"({"running": false, "monitor_connected": true})", false},
      {R"([true, true, ""])", false},
      {R"("running")", false},
      {R"(true)", false},
      {R"(null)", false},
      {R"(42)", false},
  };
  for (const auto& [text, healthy] : cases) {
    EXPECT_EQ(healthy, tray_is_healthy(json::parse(text))) << text;
    EXPECT_EQ(healthy, tray_is_healthy_body(std::string(text))) << text;
  }
  EXPECT_FALSE(tray_is_healthy_body(std::nullopt));
  EXPECT_FALSE(tray_is_healthy_body(std::string("")));
  EXPECT_FALSE(tray_is_healthy_body(std::string("<html>ok</html>")));
  EXPECT_FALSE(tray_is_healthy_body(std::string(R"({"running": true, "monitor_connected": true)")));
}

// A dashboard stand-in whose /status answer the test switches.
class StandIn {
 public:
  enum Mode { kHealthy, kUnhealthy, kServerError, kNotJson };

  StandIn() {
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      ++status_requests_;
      switch (mode_.load()) {
        case kHealthy: res.set_content(R"({"running": true, "monitor_connected": true, "monitor_error": ""})", "application/json"); break;
        case kUnhealthy: res.set_content(R"({"running": true, "monitor_connected": false, "monitor_error": ""})", "application/json"); break;
        case kServerError: res.status = 500; res.set_content(R"({"running": true, "monitor_connected": true})", "application/json"); break;
        case kNotJson: res.set_content("ok", "text/plain"); break;
      }
    });
    server_.Post("/sistema/sair", [this](const httplib::Request&, httplib::Response& res) {
      ++quits_;
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StandIn() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void set(Mode mode) { mode_ = mode; }
  int status_requests() const { return status_requests_; }
  int quits() const { return quits_; }

 private:
  httplib::Server server_;
  std::atomic<Mode> mode_{kHealthy};
  std::atomic<int> status_requests_{0};
  std::atomic<int> quits_{0};
  int port_ = 0;
  std::thread thread_;
};

TEST(TrayIndicator, ChangesTheLookOnlyWhenTheStateChanges) {
  testing::TempDir dir;
  testing::ScopedDatabase db(dir / "monitor_bug.db");
  StandIn dashboard;
  testing::FakeFacility facility;
  zelor_tray::TrayConfig config{
      .url = dashboard.url(),
      .base_dir = dir.path(),
      .branding_dir = testing::write_branding(dir / "branding"),
      .dashboard_command = {"/bin/false"},
      .facility = &facility,
      .open_url = [](const std::string& url) { ADD_FAILURE() << "opened " << url; },
      .supervise_period = std::chrono::hours(1),
      .health_period = std::chrono::milliseconds(20),
  };
  testing::TrayRun run(config);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(icon->wait_running());

  using testing::Look;
  const Look start{"tray-inactive", "Zelor Fenwa"};
  const Look healthy{"tray-active", std::string(zelor_tray::HEALTHY_TITLE)};
  const Look unhealthy{"tray-inactive", std::string(zelor_tray::UNHEALTHY_TITLE)};
  std::vector<Look> expected = {start, healthy};
  // Each step: the answer's shape, and whether it changes the look.
  const std::pair<StandIn::Mode, const Look*> steps[] = {
      {StandIn::kHealthy, nullptr},     {StandIn::kServerError, &unhealthy}, {StandIn::kNotJson, nullptr},
      {StandIn::kUnhealthy, nullptr},   {StandIn::kHealthy, &healthy},       {StandIn::kUnhealthy, &unhealthy},
  };
  ASSERT_TRUE(icon->wait_looks(2));
  for (const auto& [mode, change] : steps) {
    dashboard.set(mode);
    if (change) expected.push_back(*change);
    ASSERT_TRUE(icon->wait_looks(expected.size()));
    // Several more passes with the same answer change nothing.
    int seen = dashboard.status_requests();
    ASSERT_TRUE(testing::eventually([&] { return dashboard.status_requests() >= seen + 4; }));
    EXPECT_EQ(expected, icon->looks()) << "mode " << mode;
  }

  icon->click("Sair");
  EXPECT_TRUE(run.wait_end(std::chrono::seconds(10)));
  EXPECT_EQ(1, dashboard.quits());
  EXPECT_EQ(expected, icon->looks());
}

}  // namespace
}  // namespace zf
