#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

TEST(PreferenceRoutes, TruthOfTheEnabledMember) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto client = dashboard.client();
  httplib::Headers script = {{"X-Requested-With", "XMLHttpRequest"}};
  struct Case {
    std::string body;
    const char* content_type;
    bool enabled;
  } cases[] = {
      {R"({"enabled": true})", "application/json", true},
      {R"({"enabled": "false"})", "application/json", true},
      {R"({"enabled": 2})", "application/json; charset=utf-8", true},
      {R"({"enabled": [0]})", "application/json", true},
      {R"({"enabled": false})", "application/json", false},
      {R"({"enabled": 0})", "application/json", false},
      {R"({"enabled": ""})", "application/json", false},
      {R"({"enabled": []})", "application/json", false},
      {R"({"enabled": {}})", "application/json", false},
      {R"({"enabled": null})", "application/json", false},
      {R"({})", "application/json", false},
      {"", "application/json", false},
      {"não é json", "application/json", false},
      // Nested past the limit for JSON from outside: not read at all.
      {R"({"enabled": )" + std::string(100, '[') + "1" + std::string(100, ']') + "}", "application/json", false},
      {R"({"enabled": true})", "text/plain", false},
  };
  for (const char* path : {"/api/preferencias/notificacao-nativa", "/api/preferencias/som-nativo"}) {
    for (const auto& c : cases) {
      auto res = client.Post(path, script, c.body, c.content_type);
      ASSERT_TRUE(res);
      EXPECT_EQ(200, res->status);
      EXPECT_EQ(c.enabled, nlohmann::json::parse(res->body)["enabled"]) << path << " " << c.body;
      EXPECT_EQ(c.enabled ? "1" : "0",
                dashboard.get(std::string(path).find("som") != std::string::npos ? "native_sound" : "native_enabled"))
          << path << " " << c.body;
    }
  }
}

TEST(PreferenceRoutes, SoundTestPlaysNothingHere) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  auto res = dashboard.client().Post("/api/som/testar", {{"X-Requested-With", "XMLHttpRequest"}}, "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(R"({"played": false})"), nlohmann::json::parse(res->body));
}

}  // namespace
}  // namespace zf::testing
