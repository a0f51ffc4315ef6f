// The tray's health predicate over /status answers of every shape, and the
// indicator that shows it, against a stand-in dashboard on loopback.
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "storage/storage.h"
#include "platform/platform.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/tray_health.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

using nlohmann::json;
using tray::tray_is_healthy;
using tray::tray_is_healthy_body;

TEST(TrayHealth, HealthyOnlyWhenRunningConnectedAndWithoutError) {
  // The two flags must be the JSON boolean true, so 1 and "true" fail. monitor_error goes by
  // emptiness instead: absent, null, false, 0, [] and {} mean no error, while 1 and [0] count as
  // one.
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
  // A missing, empty or unparsable body must give false and not throw. The last one has both flags
  // true but lacks its closing brace.
  EXPECT_FALSE(tray_is_healthy_body(std::nullopt));
  EXPECT_FALSE(tray_is_healthy_body(std::string("")));
  EXPECT_FALSE(tray_is_healthy_body(std::string("<html>ok</html>")));
  EXPECT_FALSE(tray_is_healthy_body(std::string(R"({"running": true, "monitor_connected": true)")));
}

// The names of this process's threads, as the system lists them.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  // The kernel keeps one directory here for each thread of the process.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testing::read_file(task.path() / "comm");
    // comm ends in a newline, which would spoil the comparison by name; back() needs the check for
    // an empty string first.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

TEST(TrayIndicator, ChangesTheLookOnlyWhenTheStateChanges) {
  testing::TempDir dir;
  testing::ScopedDatabase db(dir / "monitor_bug.db");
  testing::DashboardStandIn dashboard;
  testing::FakeFacility facility;
  // An hour between supervisor passes keeps them out of this test, while the health check runs
  // every 20 ms. A call to open_url fails the test.
  tray::TrayConfig config{
      .url = dashboard.url(),
      .base_dir = dir.path(),
      .branding_dir = testing::write_branding(dir / "branding"),
      .dashboard_command = {"/bin/false"},
      .facility = &facility,
      .open_url = [](const std::string& url) { ADD_FAILURE() << "opened " << url; },
      .supervise_period = std::chrono::hours(1),
      .health_period = std::chrono::milliseconds(20),
  };
  // Declared after the database, the dashboard and the facility, so it is destroyed before them.
  testing::TrayRun run(config);
  testing::FakeIcon* icon = facility.icon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(icon->wait_running());
  // Linux keeps 15 characters of a thread's name; each thread names itself.
  EXPECT_TRUE(testing::eventually([] {
    std::set<std::string> names = thread_names();
    return names.count("dashboard-super") && names.count("tray-health");
  }));

  using testing::Look;
  const Look start{"tray-inactive", "Zelor Fenwa"};
  const Look healthy{"tray-active", std::string(tray::HEALTHY_TITLE)};
  const Look unhealthy{"tray-inactive", std::string(tray::UNHEALTHY_TITLE)};
  std::vector<Look> expected = {start, healthy};
  // Each step: the answer's shape, and whether it changes the look.
  using Answer = testing::DashboardStandIn;
  // From healthy, these steps add three looks to the first two: unhealthy, healthy, unhealthy. A
  // server error, a body that is not JSON and an unhealthy answer are one state, so moving between
  // them adds nothing.
  const std::pair<Answer::Mode, const Look*> steps[] = {
      {Answer::kHealthy, nullptr},   {Answer::kServerError, &unhealthy}, {Answer::kNotJson, nullptr},
      {Answer::kUnhealthy, nullptr}, {Answer::kHealthy, &healthy},       {Answer::kUnhealthy, &unhealthy},
  };
  // The steps start from a known healthy look; otherwise the first one could be compared too
  // early.
  ASSERT_TRUE(icon->wait_looks(2));
  for (const auto& [mode, change] : steps) {
    dashboard.set(mode);
    // Added before the wait, so the size is the count to wait for. A step without a change has
    // already reached it.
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
  // Quitting adds no look of its own.
  EXPECT_EQ(expected, icon->looks());
}

}  // namespace
}  // namespace zf
