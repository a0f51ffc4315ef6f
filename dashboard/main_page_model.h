// What the main page makes of the store's answers: the template data of
// its history rows, chats and statistics, and the text, link and date rules
// the page and the alert routes share. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "storage/main_page_queries.h"

namespace zf::dashboard {

// The message as HTML with the whole-word occurrences of `keyword` (the
// monitor's matching rules) in <mark>: found on the text itself, then every
// piece escaped, so neither the text nor the keyword can add markup.
std::string marked_message_html(std::string_view message, std::string_view keyword);

std::string telegram_download_link(platform::System system = platform::current_system());

// Where the tutorial video is embedded from; the page may frame it.
inline constexpr std::string_view kTutorialVideoOrigin = "https://www.youtube-nocookie.com";

// No built-in video: without ZELOR_BOT_TUTORIAL_VIDEO the page shows the
// written steps only.
inline constexpr std::string_view kBuiltinTutorialVideo = "";

// The privacy-enhanced embed address of the tutorial video at `address`
// (ZELOR_BOT_TUTORIAL_VIDEO, or the built-in one); empty without a video.
std::string bot_tutorial_embed_url(std::string_view address);

// An ISO date or date-time (UTC unless it carries an offset) as local
// "%d/%m/%Y %H:%M"; "—" for absent or empty; unparsable text unchanged.
std::string format_brazil_datetime(std::optional<std::string_view> value);

struct HourlyActivity {
  std::vector<std::string> labels;  // "%H:00", oldest first, 12 entries
  std::vector<std::int64_t> values;
};
// Alerts per local hour over the 12 full hours ending with the current one,
// from the store's counts by local hour ("YYYY-MM-DD HH:00").
HourlyActivity hourly_activity(const std::map<std::string, std::int64_t>& per_hour,
                               std::chrono::system_clock::time_point now);

// Display names of the channels delivered, in stored order, joined by ", ".
std::string delivery_channels(std::string_view delivery_details);
// Whether a channel of the alert was held back by the quiet hours.
bool held_by_quiet_hours(std::string_view delivery_details);

struct ShareLinks {
  std::string whatsapp;
  std::string telegram;
};
ShareLinks share_links(std::string_view keyword, std::string_view chat_name, std::string_view message,
                       const std::optional<std::string>& message_link);

// Template data. A value the store has as NULL is left out, so that the
// template sees no member at all.
using TemplateData = kainjow::mustache::data;

TemplateData text_list(const std::vector<std::string>& items);
// JSON as template data: null members left out, numbers as their text.
TemplateData json_data(const nlohmann::json& value);
// The first `page_size` rows with their marked message, channels and links;
// `next` is the id the following page starts after, absent when no row
// follows (the store is asked for one row more than a page to know).
TemplateData history_data(const std::vector<storage::HistoryRow>& rows, std::size_t page_size,
                          std::optional<std::int64_t>& next);
TemplateData chat_rows(const std::vector<storage::ChatRow>& chats);
TemplateData top_group_rows(const std::vector<storage::GroupTotal>& groups);
// The 8 keywords with most alerts, most first; a keyword stored empty
// counts as the default keyword.
TemplateData keyword_stat_rows(const std::vector<storage::KeywordTotal>& totals);
TemplateData keyword_detail_rows(const std::vector<storage::KeywordDetail>& details);
TemplateData system_event_rows(const std::vector<storage::SystemEventRow>& events);
TemplateData activity_data(const HourlyActivity& activity);
// The section lambda that shows its text through format_brazil_datetime.
TemplateData br_datetime_filter();

}  // namespace zf::dashboard
