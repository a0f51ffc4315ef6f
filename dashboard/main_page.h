// The dashboard's main page (GET /): the history, statistics and settings of
// every view rendered from templates/dashboard.html; the link, date and
// activity rules that the alert routes share are in main_page_model.h.
// Safe on any request thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "dashboard/main_page_model.h"
#include "platform/env.h"

#include <httplib.h>

namespace zf::dashboard {

// A request's query values (the same shape as httplib::Params); the first
// value of a repeated name counts.
using QueryValues = std::multimap<std::string, std::string>;

// What the page asks of the rest of the dashboard process. Tests pass their
// own; the dashboard passes main_page_services().
struct MainPageServices {
  // The handler's clock and the variables the page reads (ZELOR_BOT_TOKEN,
  // as the monitor reads it, and ZELOR_BOT_TUTORIAL_VIDEO).
  platform::Env* env = nullptr;
  bool demo_mode = false;
  std::function<bool()> monitor_running;
  std::function<bool()> startup_enabled;
  std::function<bool()> native_telegram_available;
  // The update result: fresh asks the feed now (and stores it), otherwise
  // the cached one; never throws for a failed check.
  std::function<nlohmann::json(bool fresh)> update_status;
  // {"notify": bool, "automatic": bool}
  std::function<nlohmann::json()> update_preferences;
};

// The real services of this process.
MainPageServices main_page_services();

// The page for `query` at `now`. Each call reads the store once. Throws
// on a database failure or a broken template.
std::string render_main_page(const QueryValues& query, const MainPageServices& services,
                             std::chrono::system_clock::time_point now);

// The GET / handler: the rendered page with status 200 (the server adds the
// no-cache headers).
httplib::Server::Handler main_page_handler(MainPageServices services);

// The history rows after the parameter "antes" (q and chat filter them as on
// the page): {"html": the rows as the page renders them, "more_link": the
// page address of the rows after these, null at the end}.
nlohmann::ordered_json more_alerts(const QueryValues& query);
// GET /api/alertas/mais, more_alerts of the request's query.
void more_alerts_route(const httplib::Request& req, httplib::Response& res);

}  // namespace zf::dashboard
