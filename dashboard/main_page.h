// The dashboard's main page (GET /): the history, statistics and settings of
// every view rendered from templates/dashboard.html, plus the link, date and
// activity helpers that the alert routes share. Safe on any request thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "dashboard/telegram_links.h"
#include "platform/platform.h"

#include <httplib.h>

namespace zf::dashboard {

// A request's query values (the same shape as httplib::Params); the first
// value of a repeated name counts.
using QueryValues = std::multimap<std::string, std::string>;

// What the page asks of the rest of the dashboard process. Tests pass their
// own; the dashboard passes main_page_services().
struct MainPageServices {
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

// The page for `query` at `now`. Each call opens its own connection. Throws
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

// The message as HTML with the whole-word occurrences of `keyword` (the
// monitor's matching rules) in <mark>: found on the text itself, then every
// piece escaped, so neither the text nor the keyword can add markup.
std::string marked_message_html(std::string_view message, std::string_view keyword);

std::string telegram_download_link(platform::System system = platform::current_system());

// Where the tutorial video is embedded from; the page may frame it.
inline constexpr std::string_view kTutorialVideoOrigin = "https://www.youtube-nocookie.com";

// The privacy-enhanced embed address of the tutorial video named by
// ZELOR_BOT_TUTORIAL_VIDEO (or the built-in one); empty without a video.
std::string bot_tutorial_embed_url();
std::string bot_tutorial_embed_url(std::string_view address);

// An ISO date or date-time (UTC unless it carries an offset) as local
// "%d/%m/%Y %H:%M"; "—" for absent or empty; unparsable text unchanged.
std::string format_brazil_datetime(std::optional<std::string_view> value);

struct HourlyActivity {
  std::vector<std::string> labels;  // "%H:00", oldest first, 12 entries
  std::vector<std::int64_t> values;
};
// Alerts per local hour over the 12 full hours ending with the current one.
HourlyActivity hourly_activity(SQLite::Database& db, std::chrono::system_clock::time_point now);

// The keyword setting as the page lists it: ";" and "," separate, pieces
// trimmed, empty ones dropped; order and duplicates kept.
std::vector<std::string> configured_keywords(std::string_view setting);

// Display names of the channels delivered, in stored order, joined by ", ".
std::string delivery_channels(std::string_view delivery_details);

struct ShareLinks {
  std::string whatsapp;
  std::string telegram;
};
ShareLinks share_links(std::string_view keyword, std::string_view chat_name, std::string_view message,
                       const std::optional<std::string>& message_link);

}  // namespace zf::dashboard
