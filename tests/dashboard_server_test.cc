/*
 * Sends HTTP requests to a real dashboard process and checks its status JSON, routing, headers,
 * redirects and exit. The tests prepare state by writing the settings table through set() or by
 * posting, then read the effect back with /status, get() or events(). In each test the TempDir is
 * declared before the process that works in it, so it is destroyed after that process. The last
 * test runs the program directly, because the Dashboard constructor counts a failed start as a
 * test failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/path_text.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

// Every call makes a new request, so a result kept in a variable goes stale once a setting changes
// and has to be fetched again. A body that is not JSON makes parse() throw, which fails the test.
nlohmann::json status_of(Dashboard& dashboard) {
  auto res = dashboard.client().Get("/status");
  EXPECT_TRUE(res);
  return nlohmann::json::parse(res->body);
}

// Wall-clock time, since the heartbeat is a number of seconds since the epoch that another process
// has to interpret.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DashboardServer, StatusReportsHeartbeatAndTheFirstErrorSet) {
  TempDir dir;
  Dashboard dashboard(dir.path(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  // No account: the start at launch only recorded why it did not start.
  auto status = status_of(dashboard);
  EXPECT_EQ(false, status["running"]);
  EXPECT_EQ(false, status["monitor_connected"]);
  EXPECT_EQ("Conecte sua conta do Telegram antes de iniciar o monitor.", status["monitor_error"]);
  // The program that serves it, as an installer recognises its own.
  EXPECT_TRUE(std::filesystem::equivalent(platform::utf8_path(status["executable"].get<std::string>()),
                                          platform::utf8_path(binary_path())))
      << status["executable"];

  // An empty value counts as no error, so emptying this one lets the notification error show in
  // monitor_error.
  dashboard.set("monitor_last_error", "");
  dashboard.set("monitor_notification_error", "Falha no envio de alerta");
  // Five seconds old is recent enough to count as connected; the "0" written further down lies at
  // the epoch and is far too old.
  dashboard.set("monitor_connection_heartbeat", std::to_string(now_seconds() - 5));
  status = status_of(dashboard);
  EXPECT_EQ(true, status["monitor_connected"]);
  EXPECT_EQ("Falha no envio de alerta", status["monitor_error"]);

  dashboard.set("monitor_connection_heartbeat", "0");
  dashboard.set("monitor_notification_error", "");
  status = status_of(dashboard);
  EXPECT_EQ(false, status["monitor_connected"]);
  EXPECT_EQ("", status["monitor_error"]);
}

TEST(DashboardServer, UnknownPathsWrongMethodsAndIntegerParameters) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto client = dashboard.client();
  // A known path with the wrong method gives 405, an unknown path 404. An id must be a number as a
  // whole: "12x" is a 404 and is not read as alert 12, and neither is "-1" accepted.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/nada", 404},
      {"POST", "/nada", 404},
      {"POST", "/status", 405},
      {"GET", "/sistema/sair", 405},
      {"GET", "/monitor/start", 405},
      {"DELETE", "/grupos", 405},
      {"GET", "/alertas/abc/abrir-telegram", 404},
      {"POST", "/alertas/12x/excluir", 404},
      {"POST", "/alertas/-1/excluir", 404},
  };
  for (const auto& c : cases) {
    // Anything but GET and POST is sent as DELETE, so a row with another method needs its own
    // branch here.
    auto res = std::string(c.method) == "GET"    ? client.Get(c.path)
               : std::string(c.method) == "POST" ? client.Post(c.path)
                                                 : client.Delete(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(c.status, res->status) << c.method << " " << c.path;
  }
}

TEST(DashboardServer, OnlyTheMainPageIsMarkedUncacheable) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto client = dashboard.client();
  auto main_page = client.Get("/");
  ASSERT_TRUE(main_page);
  EXPECT_EQ("no-store, no-cache, must-revalidate, max-age=0", main_page->get_header_value("Cache-Control"));
  EXPECT_EQ("no-cache", main_page->get_header_value("Pragma"));
  EXPECT_EQ("0", main_page->get_header_value("Expires"));
  // Absence is checked with has_header(), because get_header_value() gives an empty string for a
  // missing header.
  auto status = client.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_header("Cache-Control"));
  EXPECT_FALSE(status->has_header("Pragma"));
}

TEST(DashboardServer, MonitorActionsReturnToTheSender) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto client = dashboard.client();

  // This has to come before the stop and start requests: they write monitor_enabled, and the check
  // below needs the key still absent. The client does not follow redirects by default, so the 302
  // and its Location can be seen.
  auto unknown = client.Post("/monitor/pausar");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(302, unknown->status);
  EXPECT_EQ("/", unknown->get_header_value("Location"));
  EXPECT_FALSE(dashboard.get("monitor_enabled").has_value());

  auto stop = client.Post("/monitor/stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ("/", stop->get_header_value("Location"));
  EXPECT_EQ("0", dashboard.get("monitor_enabled"));

  // The posts above sent no Referer and went to "/". With one from the dashboard's own origin the
  // whole address comes back, query included. The setting becomes "1" although this test never
  // connects an account.
  std::string back = dashboard.origin() + "/?view=palavras&q=pix";
  auto start = client.Post("/monitor/start", {{"Referer", back}}, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(start);
  EXPECT_EQ(back, start->get_header_value("Location"));
  EXPECT_EQ("1", dashboard.get("monitor_enabled"));
}

TEST(DashboardServer, QuitAnswersFirstThenEndsWithStatusZero) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto res = dashboard.client().Post("/sistema/sair");
  ASSERT_TRUE(res);
  EXPECT_EQ(204, res->status);
  EXPECT_TRUE(res->body.empty());
  // The process ends only after its answer, so the exit is polled for and not read once.
  ASSERT_TRUE(eventually([&] { return dashboard.exit_status().has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(0, *dashboard.exit_status());
}

TEST(DashboardServer, ManyWaitingRequestsDoNotHoldUpOthers) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // More idle keep-alive connections than a fixed pool has threads.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  // Each client makes one request so that its connection is really open, and stays in the vector
  // because destroying it would close the connection.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", dashboard.port()));
    idle.back()->set_keep_alive(true);
    ASSERT_TRUE(idle.back()->Get("/status"));
  }
  auto started = std::chrono::steady_clock::now();
  auto res = dashboard.client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  // If the idle connections held all the workers, this request would have to wait for one to be
  // released.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(DashboardServer, DemonstrationModeSimulatesMonitoringFromSettings) {
  TempDir dir;
  Dashboard demo(dir.path(), {{"ZELOR_DEMO_MODE", "1"}, {"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  EXPECT_EQ(false, status_of(demo)["running"]);
  EXPECT_EQ("", status_of(demo)["monitor_error"]);
  // The account id alone turns running on; no start request is needed. After that, stop and start
  // switch it.
  demo.set("telegram_user_id", "999000111");
  EXPECT_EQ(true, status_of(demo)["running"]);
  ASSERT_TRUE(demo.client().Post("/monitor/stop"));
  EXPECT_EQ(false, status_of(demo)["running"]);
  ASSERT_TRUE(demo.client().Post("/monitor/start"));
  EXPECT_EQ(true, status_of(demo)["running"]);
  EXPECT_FALSE(std::filesystem::exists(dir / "starts.txt"));
  EXPECT_TRUE(demo.events("monitor").empty());
}

TEST(DashboardServer, DemonstrationNeedsExactlyOne) {
  TempDir dir;
  // "true" leaves the normal mode on, which shows as the missing-account message; demonstration
  // mode reports an empty error.
  Dashboard dashboard(dir.path(), {{"ZELOR_DEMO_MODE", "true"}});
  EXPECT_EQ("Conecte sua conta do Telegram antes de iniciar o monitor.", status_of(dashboard)["monitor_error"]);
}

TEST(DashboardServer, NonNumericPortKeepsItFromStarting) {
  TempDir dir;
  // The time limit keeps a process that does start serving from holding up the test.
  auto result = run_process({binary_path(), "--dashboard"},
                            {.env = {{"ZELOR_DATA_DIR", dir.path().string()}, {"ZELOR_PORT", "abc"}},
                             .timeout = std::chrono::seconds(10)});
  EXPECT_NE(0, result.exit_status);
}

}  // namespace
}  // namespace zf::testing
