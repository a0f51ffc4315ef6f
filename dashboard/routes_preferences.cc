/*
 * Switches the desktop notification and sound preferences and plays the test sound, each answered
 * in JSON for the page's script. Both switches share one path: the body is read as JSON, "enabled"
 * is reduced to a boolean, stored and echoed. The test sound depends on the system and reports
 * only whether it started.
 */
#include <chrono>
#include <memory>
#include <thread>

#include "dashboard/http_util.h"
#include "dashboard/routes.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/platform.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

// The body as JSON when it is sent as JSON; anything else is an empty object.
nlohmann::json json_body(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  auto semicolon = type.find(';');
  // Without a semicolon substr gets npos and keeps the whole value. "Application/JSON;
  // charset=utf-8" ends up as "application/json" after the lowering below.
  type = platform::trim(type.substr(0, semicolon));
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Structured types count as well, for example "application/problem+json".
  bool is_json = type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                                 type.compare(type.size() - 5, 5, "+json") == 0);
  if (!is_json) return nlohmann::json::object();
  nlohmann::json body = platform::parse(req.body);
  // Malformed JSON is treated like a body of another type, so the request goes on with an empty
  // object instead of failing.
  if (body.is_discarded()) return nlohmann::json::object();
  return body;
}

void switch_preference(const httplib::Request& req, httplib::Response& res, void (*store)(bool)) {
  // Truth as the page's script means it: the text "false" is true too.
  bool enabled = platform::truthy(json_body(req), "enabled");
  // Stored before the answer is written: if the store throws, no answer claims the new value.
  store(enabled);
  json_answer(res, {{"enabled", enabled}});
}

}  // namespace

// Does not let a standard exception out: a missing player, a failed start and a system without a
// sound all read as false.
bool play_test_sound(platform::System system, std::string_view search_path) {
  try {
    switch (system) {
      case platform::System::kMacos: {
        std::optional<std::filesystem::path> afplay = platform::find_program("afplay", search_path);
        if (!afplay) return false;
        // Shared because the waiting thread outlives this function: its copy keeps the child alive
        // while it waits, up to 30 seconds, and the request is answered at once.
        std::shared_ptr<platform::Child> player =
            platform::spawn({afplay->string(), "/System/Library/Sounds/Ping.aiff"}, {{}, "/dev/null", "/dev/null"});
        // Reaped in the background, so that every test sound leaves no zombie.
        std::thread([player] { player->wait_for(std::chrono::seconds(30)); }).detach();
        return true;
      }
      case platform::System::kWindows: return platform::play_information_sound();
      case platform::System::kLinux: return false;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void register_preference_routes(Router& router) {
  router.post("/api/preferencias/notificacao-nativa", [](const httplib::Request& req, httplib::Response& res) {
    switch_preference(req, res, storage::set_native_notifications);
  });
  router.post("/api/preferencias/som-nativo", [](const httplib::Request& req, httplib::Response& res) {
    switch_preference(req, res, storage::set_native_sound);
  });
  router.post("/api/som/testar", [](const httplib::Request&, httplib::Response& res) {
    json_answer(res, {{"played", play_test_sound(platform::current_system())}});
  });
}

}  // namespace zf::dashboard
