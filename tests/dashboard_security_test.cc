#include <gtest/gtest.h>

#include <functional>

#include "dashboard/request_guard.h"
#include "dashboard/server.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

httplib::Request request(const std::string& method, const std::string& path, httplib::Headers headers) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  return req;
}

TEST(RequestGuard, RefusesWhatAForeignPageOrARebindingAttackSends) {
  using dashboard::Refusal;
  const std::string own = "127.0.0.1:8765";
  struct Case {
    const char* what;
    httplib::Request req;
    Refusal expected;
  } cases[] = {
      {"tray post", request("POST", "/monitor/stop", {{"Host", own}}), Refusal::kNone},
      {"localhost", request("GET", "/status", {{"Host", "LOCALHOST:8765"}}), Refusal::kNone},
      {"page form", request("POST", "/grupos", {{"Host", own}, {"Origin", "http://127.0.0.1:8765"}}), Refusal::kNone},
      {"own referer", request("POST", "/grupos", {{"Host", own}, {"Referer", "http://localhost:8765/?view=x"}}),
       Refusal::kNone},
      {"rebinding", request("GET", "/backup/baixar", {{"Host", "evil.example:8765"}}), Refusal::kForeignHost},
      {"other port", request("GET", "/status", {{"Host", "127.0.0.1:9999"}}), Refusal::kForeignHost},
      {"no host", request("GET", "/status", {}), Refusal::kForeignHost},
      {"foreign origin", request("POST", "/alertas/limpar", {{"Host", own}, {"Origin", "https://evil.example"}}),
       Refusal::kForeignOrigin},
      {"null origin", request("POST", "/alertas/limpar", {{"Host", own}, {"Origin", "null"}}), Refusal::kForeignOrigin},
      {"origin other port", request("POST", "/grupos", {{"Host", own}, {"Origin", "http://127.0.0.1:9999"}}),
       Refusal::kForeignOrigin},
      {"userinfo trick",
       request("POST", "/grupos", {{"Host", own}, {"Referer", "http://127.0.0.1:8765@evil.example/"}}),
       Refusal::kForeignOrigin},
      {"foreign referer", request("POST", "/grupos", {{"Host", own}, {"Referer", "http://evil.example/"}}),
       Refusal::kForeignOrigin},
      {"cross-site fetch", request("POST", "/grupos", {{"Host", own}, {"Sec-Fetch-Site", "cross-site"}}),
       Refusal::kForeignOrigin},
      {"same-origin fetch",
       request("POST", "/grupos", {{"Host", own}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8765"}}),
       Refusal::kNone},
      {"script route from form", request("POST", "/api/som/testar", {{"Host", own}}), Refusal::kNotFromScript},
      {"script route", request("GET", "/api/alertas", {{"Host", own}, {"X-Requested-With", "XMLHttpRequest"}}),
       Refusal::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, dashboard::check_request(c.req, 8765)) << c.what;
}

TEST(DashboardSecurity, RefusedRequestsChangeNothing) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  {
    auto db = dashboard.db();
    db.exec("INSERT INTO occurrences(chat_id,message_id,chat_name,author,message) VALUES(-1001,1,'G','A','pix')");
  }
  dashboard.set("keyword", "pix");
  auto client = dashboard.client();

  auto rebinding = client.Get("/api/alertas", {{"Host", "evil.example:" + std::to_string(dashboard.port())},
                                               {"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(403, rebinding->status);
  EXPECT_EQ(std::string::npos, rebinding->body.find("pix"));

  auto cross_site = client.Post("/alertas/limpar", {{"Origin", "https://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(cross_site);
  EXPECT_EQ(403, cross_site->status);
  auto fetch = client.Post("/palavras/limpar", {{"Sec-Fetch-Site", "cross-site"}}, "", "text/plain");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(403, fetch->status);
  auto form = client.Post("/api/preferencias/som-nativo", "{}", "application/json");
  ASSERT_TRUE(form);
  EXPECT_EQ(403, form->status);

  EXPECT_EQ(1, dashboard.count("SELECT COUNT(*) FROM occurrences"));
  EXPECT_EQ("pix", dashboard.get("keyword"));
  EXPECT_FALSE(dashboard.get("native_sound").has_value());

  // The same requests from the dashboard's own page go through.
  auto own = client.Post("/alertas/limpar", {{"Origin", dashboard.origin()}, {"Sec-Fetch-Site", "same-origin"}}, "",
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(own);
  EXPECT_EQ(302, own->status);
  EXPECT_EQ(0, dashboard.count("SELECT COUNT(*) FROM occurrences"));
}

// A foreign page that frames the dashboard could turn a click on its decoy
// into a click on the dashboard: no answer, of any kind, may be framed; nor
// may a browser read one as another type than the one it declares.
TEST(DashboardSecurity, EveryAnswerRefusesFramingAndSniffing) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto client = dashboard.client();
  const std::string too_big(2'200'000, 'a');
  const struct {
    const char* what;
    int status;
    std::function<httplib::Result()> send;
  } cases[] = {
      {"page", 200, [&] { return client.Get("/"); }},
      {"status", 200, [&] { return client.Get("/status"); }},
      {"live feed", 200, [&] { return client.Get("/api/alertas", {{"X-Requested-With", "XMLHttpRequest"}}); }},
      {"static file", 200, [&] { return client.Get("/static/css/dashboard.css"); }},
      {"unknown path", 404, [&] { return client.Get("/nao-existe"); }},
      {"other method", 405, [&] { return client.Put("/status", "", "text/plain"); }},
      {"foreign host", 403, [&] { return client.Get("/status", {{"Host", "evil.example"}}); }},
      {"form action", 302, [&] { return client.Post("/monitor/pausar", "", "application/x-www-form-urlencoded"); }},
      {"backup beyond the limit", 302, [&] { return client.Post("/backup/restaurar", too_big, "text/plain"); }},
      {"chunked body", 411, [&] {
         return client.Post("/palavras/limpar", [](size_t, httplib::DataSink& sink) {
           sink.done();
           return true;
         }, "text/plain");
       }},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(c.status, res->status) << c.what;
    EXPECT_EQ("DENY", res->get_header_value("X-Frame-Options")) << c.what;
    EXPECT_EQ("nosniff", res->get_header_value("X-Content-Type-Options")) << c.what;
    EXPECT_EQ(1u, res->get_header_value_count("X-Content-Type-Options")) << c.what;
    EXPECT_EQ(dashboard::content_security_policy(), res->get_header_value("Content-Security-Policy")) << c.what;
    EXPECT_EQ(1u, res->get_header_value_count("Content-Security-Policy")) << c.what;
  }
}

// Static files come from the resource directory's "static" folder only.
TEST(DashboardSecurity, StaticFilesStayInsideTheirFolder) {
  TempDir dir;
  auto root = dir / "app";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file(binary_path(), root / "bin" / "zelor-fenwa");
  write_file(root / "share" / "zelor-fenwa" / "release.json", R"({"version": "3.1.4", "channel": "stable"})");
  write_file(root / "share" / "zelor-fenwa" / "static" / "app.css", "body{}");
  write_file(root / "share" / "zelor-fenwa" / "templates" / "segredo.txt", "conteudo-secreto");
  Dashboard dashboard(dir / "data", {}, (root / "bin" / "zelor-fenwa").string());
  auto client = dashboard.client();
  auto css = client.Get("/static/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(200, css->status);
  EXPECT_EQ("body{}", css->body);
  auto post = client.Post("/static/app.css");
  ASSERT_TRUE(post);
  EXPECT_EQ(405, post->status);
  for (const char* path : {"/static/../templates/segredo.txt", "/static/%2e%2e/templates/segredo.txt",
                           "/static/..%2ftemplates%2fsegredo.txt", "/static/../release.json"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_NE(200, res->status) << path;
    EXPECT_EQ(std::string::npos, res->body.find("conteudo-secreto")) << path;
  }
}

}  // namespace
}  // namespace zf::testing
