#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/routes.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"

namespace zf::testing {
namespace {

namespace fs = std::filesystem;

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

// macOS plays the system's Ping with afplay (a fake program here); one
// that is not there plays nothing.
TEST(PreferenceRoutes, SoundTestOnMacosStartsAfplay) {
  TempDir dir;
  fs::path heard = dir / "afplay-args";
  write_file(dir / "bin" / "afplay", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + heard.string() + ".tmp'\nmv '" +
                                         heard.string() + ".tmp' '" + heard.string() + "'\n");
  fs::permissions(dir / "bin" / "afplay", fs::perms::owner_all);
  EXPECT_TRUE(dashboard::play_test_sound(platform::System::kMacos, (dir / "bin").string()));
  ASSERT_TRUE(eventually([&] { return fs::exists(heard); }));
  EXPECT_EQ("/System/Library/Sounds/Ping.aiff\n", read_file(heard));
  EXPECT_FALSE(dashboard::play_test_sound(platform::System::kMacos, (dir / "empty").string()));
}

}  // namespace
}  // namespace zf::testing
