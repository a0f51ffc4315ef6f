// The page's rules sit between the store and the template so that both
// stay plain: the store answers in stored values, the template only prints.
// Every decision about what a value looks like on the page (the default
// keyword, local dates, links built when none is stored, share texts) is
// made here, once, and the alert routes and the CSV export call the same
// functions instead of repeating them.
#include "dashboard/main_page_model.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>
#include <utility>

#include "alerts/alert_rules.h"
#include "alerts/keyword_matcher.h"
#include "dashboard/telegram_links.h"
#include "monitor/alert.h"
#include "platform/text.h"
#include "platform/time_text.h"
#include "storage/alert_store.h"
#include "storage/storage.h"

namespace zf::dashboard {
namespace {

namespace mustache = kainjow::mustache;
using Clock = std::chrono::system_clock;

constexpr std::string_view kWhatsappShare = "https://wa.me/";
constexpr std::string_view kTelegramShare = "https://t.me/share/url";

// Only an absent value is left out; a stored empty text is still set.
void set_optional(TemplateData& row, const std::string& name, const std::optional<std::string>& value) {
  if (value) row.set(name, *value);
}

// Every column of the alert, as the template reads them; the link apart,
// which history_row writes once it is checked.
TemplateData stored_columns(const storage::HistoryRow& alert) {
  TemplateData row{TemplateData::type::object};
  row.set("id", std::to_string(alert.id));
  row.set("chat_id", std::to_string(alert.chat_id));
  row.set("message_id", std::to_string(alert.message_id));
  row.set("chat_name", alert.chat_name);
  row.set("author", alert.author);
  row.set("message", alert.message);
  row.set("detected_at", alert.detected_at);
  row.set("keyword", alert.keyword);
  set_optional(row, "message_date", alert.message_date);
  if (alert.delay_seconds) row.set("delay_seconds", std::to_string(*alert.delay_seconds));
  row.set("delivery_status", alert.delivery_status);
  row.set("delivery_details", alert.delivery_details);
  set_optional(row, "delivery_updated_at", alert.delivery_updated_at);
  set_optional(row, "username", alert.username);
  if (alert.sender_id) row.set("sender_id", std::to_string(*alert.sender_id));
  set_optional(row, "matched_text", alert.matched_text);
  return row;
}

TemplateData history_row(const storage::HistoryRow& alert) {
  TemplateData row = stored_columns(alert);
  // A pattern is marked where it matched; a keyword by its own spans.
  const bool pattern = alerts::is_pattern(alert.keyword) && alert.matched_text && !alert.matched_text->empty();
  row.set("message_html", marked_message_html(alert.message, pattern ? *alert.matched_text : alert.keyword));
  row.set("delivery_channels", delivery_channels(alert.delivery_details));
  row.set("quiet_held", held_by_quiet_hours(alert.delivery_details));
  const std::optional<std::string> link =
      shown_message_link(alert.message_link, alert.chat_id, alert.message_id, alert.username);
  set_optional(row, "message_link", link);
  if (const auto app = telegram_app_link(alert.chat_id, alert.message_id, alert.username))
    row.set("telegram_app_link", *app);
  const ShareLinks share = share_links(alert.keyword, alert.chat_name, alert.message, link);
  row.set("whatsapp_share_link", share.whatsapp);
  row.set("telegram_share_link", share.telegram);
  return row;
}

}  // namespace

// Walks the matches with `at` as the end of what is already written: the text before a match is
// escaped, then the match inside its mark. Escaping the whole message first would shift the
// offsets and let a keyword match inside an entity.
std::string marked_message_html(std::string_view message, std::string_view keyword) {
  std::string html;
  std::size_t at = 0;
  // The spans must come in rising order without overlap: `begin - at` is unsigned and would wrap
  // to a huge length otherwise.
  for (const auto& [begin, end] : alerts::keyword_spans(message, keyword)) {
    html += mustache::html_escape(std::string(message.substr(at, begin - at)));
    html += "<mark>";
    html += mustache::html_escape(std::string(message.substr(begin, end - begin)));
    html += "</mark>";
    at = end;
  }
  // Writes the text after the last match, or the whole message when nothing matched. A match at
  // the very end leaves `at` equal to the size, for which substr gives an empty text.
  return html + mustache::html_escape(std::string(message.substr(at)));
}

std::string telegram_download_link(platform::System system) {
  switch (system) {
    case platform::System::kWindows:
      return "https://telegram.org/dl/desktop/win64";
    case platform::System::kMacos:
      return "https://desktop.telegram.org/download?os=macos";
    // Linux shares the general download page below, which also answers for a value outside the
    // listed systems.
    case platform::System::kLinux:
      break;
  }
  return "https://desktop.telegram.org/";
}

std::string bot_tutorial_embed_url(std::string_view address) {
  // Takes the 11-character video id from a short, watch, embed or shorts address. In a watch
  // address "v" must be the first parameter; otherwise nothing matches and the result is empty.
  // Static, so the pattern is compiled once.
  static const std::regex kVideo(R"((?:youtu\.be/|youtube\.com/(?:watch\?v=|embed/|shorts/))([A-Za-z0-9_-]{11}))");
  const std::string text = platform::trim(address);
  std::smatch m;
  if (!std::regex_search(text, m, kVideo)) return "";
  // Only the captured id is taken over, so the result stays on kTutorialVideoOrigin whatever else
  // the configured address holds.
  return std::string(kTutorialVideoOrigin) + "/embed/" + m[1].str() + "?rel=0";
}

std::string format_brazil_datetime(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "—";
  // The result may have a fraction or be negative. Half a second before 1970 is -0.5: floor gives
  // -1, still 23:59 in UTC, while a plain cast would give 0 and show the next day.
  const auto seconds = platform::parse_iso_time(*value);
  if (!seconds) return std::string(*value);
  // The minute shown is the one the second falls in, also before 1970.
  return platform::local_text(static_cast<std::time_t>(std::floor(*seconds)), "%d/%m/%Y %H:%M");
}

HourlyActivity hourly_activity(const std::map<std::string, std::int64_t>& per_hour, Clock::time_point now) {
  const std::time_t now_secs = Clock::to_time_t(now);
  const std::tm local = platform::local_parts(now_secs);
  // Back to minute 0 of the local hour: at 14:37:20 it subtracts 37 * 60 + 20 = 2240 seconds.
  // Local parts are used because a zone offset need not be a whole number of hours.
  const std::time_t last_point = now_secs - (local.tm_min * 60 + local.tm_sec);
  HourlyActivity activity;
  // Counts down so that the oldest hour comes first: with 14:00 as the last point, 11 gives 03:00
  // and 0 gives 14:00, when no clock change lies between.
  for (int back = 11; back >= 0; --back) {
    const std::time_t point = last_point - back * 3600;
    activity.labels.push_back(platform::local_text(point, "%H:%M"));
    // The key must be written exactly as the store writes its hours. An hour without alerts is
    // missing from the map and becomes 0, which keeps labels and values equally long.
    const auto it = per_hour.find(platform::local_text(point, "%Y-%m-%d %H:00"));
    activity.values.push_back(it == per_hour.end() ? 0 : it->second);
  }
  return activity;
}

bool held_by_quiet_hours(std::string_view delivery_details) {
  const auto details = nlohmann::ordered_json::parse(delivery_details, nullptr, false);
  if (!details.is_object()) return false;
  for (const auto& [channel, result] : details.items())
    if (result.is_string() && result.get<std::string>() == alerts::kHeldByQuietHours) return true;
  return false;
}

std::string delivery_channels(std::string_view delivery_details) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (!platform::trim(delivery_details).empty()) {
    details = nlohmann::ordered_json::parse(delivery_details, nullptr, false);
    if (!details.is_object()) return "";
  }
  std::string joined;
  for (const auto& [channel, result] : details.items()) {
    if (!result.is_string() || result.get<std::string>() != monitor::delivery_words::kDelivered) continue;
    if (!joined.empty()) joined += ", ";
    if (channel == monitor::delivery_words::kBot) {
      joined += "Bot";
    } else if (channel == monitor::delivery_words::kDesktop) {
      joined += "Computador";
    } else if (channel == monitor::delivery_words::kSavedMessages) {
      joined += "Mensagens Salvas";
    } else {
      joined += channel;
    }
  }
  return joined;
}

ShareLinks share_links(std::string_view keyword, std::string_view chat_name, std::string_view message,
                       const std::optional<std::string>& message_link) {
  std::string text = "🚨 Alerta do Zelor Fenwa\n";
  text += storage::keyword_or_default(keyword);
  text += " em ";
  text += chat_name.empty() ? std::string_view("grupo") : chat_name;
  text += "\n\n";
  text += message;
  // WhatsApp takes a single text, so the link is appended to it. Telegram has its own "url"
  // parameter, so its text goes without the link.
  const std::string whatsapp_text = message_link ? text + "\n\n" + *message_link : text;
  ShareLinks links;
  links.whatsapp = std::string(kWhatsappShare) + "?text=" + platform::percent_encode(whatsapp_text, "_.-~/");
  // Without a link the "url" parameter is still written, with an empty value.
  links.telegram = std::string(kTelegramShare) + "?url=" +
                   platform::percent_encode(message_link.value_or(""), "_.-~", platform::SpaceAs::kPlus) +
                   "&text=" + platform::percent_encode(text, "_.-~", platform::SpaceAs::kPlus);
  return links;
}

TemplateData text_list(const std::vector<std::string>& items) {
  TemplateData out{TemplateData::type::list};
  for (const auto& item : items) out.push_back(TemplateData{item});
  return out;
}

// Converts recursively, keeping booleans as booleans so that template sections can test them.
TemplateData json_data(const nlohmann::json& value) {
  if (value.is_object()) {
    TemplateData out{TemplateData::type::object};
    for (const auto& [key, member] : value.items())
      if (!member.is_null()) out.set(key, json_data(member));
    return out;
  }
  if (value.is_array()) {
    TemplateData out{TemplateData::type::list};
    for (const auto& item : value) out.push_back(json_data(item));
    return out;
  }
  if (value.is_boolean()) return TemplateData{value.get<bool>()};
  if (value.is_string()) return TemplateData{value.get<std::string>()};
  // Reached for a null at the top or inside an array; null members of an object were skipped
  // above. In an array, false keeps the item's position.
  if (value.is_null()) return TemplateData{false};
  // Numbers end up here as text, so 0 becomes "0" and is not false to a template section.
  return TemplateData{value.dump()};
}

TemplateData history_data(const std::vector<storage::HistoryRow>& rows, std::size_t page_size,
                          std::optional<std::int64_t>& next) {
  TemplateData out{TemplateData::type::list};
  // Clears what the caller's variable held, so an old id cannot survive on the last page.
  next.reset();
  for (std::size_t i = 0; i < rows.size() && i < page_size; ++i) out.push_back(history_row(rows[i]));
  // With 21 rows and a page of 20, `next` is the id of rows[19], the last one shown, so the 21st
  // opens the following page; with 20 rows it stays absent. The check for a zero page size keeps
  // the index from wrapping below zero.
  if (rows.size() > page_size && page_size > 0) next = rows[page_size - 1].id;
  return out;
}

TemplateData chat_rows(const std::vector<storage::ChatRow>& chats) {
  TemplateData rows{TemplateData::type::list};
  for (const storage::ChatRow& chat : chats) {
    TemplateData row{TemplateData::type::object};
    row.set("chat_id", std::to_string(chat.chat_id));
    row.set("name", chat.name);
    row.set("kind", chat.kind);
    // Kept as a boolean, unlike the ids, so that the template can use it as a condition.
    row.set("selected", TemplateData{chat.selected});
    set_optional(row, "username", chat.username);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps the order and number of the groups given; ranking them is up to the caller's query.
TemplateData top_group_rows(const std::vector<storage::GroupTotal>& groups) {
  TemplateData rows{TemplateData::type::list};
  for (const storage::GroupTotal& group : groups) {
    TemplateData row{TemplateData::type::object};
    row.set("chat_name", group.chat_name);
    row.set("total", std::to_string(group.total));
    rows.push_back(std::move(row));
  }
  return rows;
}

TemplateData keyword_stat_rows(const std::vector<storage::KeywordTotal>& totals) {
  std::map<std::string, std::int64_t> by_keyword;
  // Merged before ranking, so the joint count decides the place: 3 alerts stored without a keyword
  // and 5 under the default one count as 8.
  for (const storage::KeywordTotal& total : totals) by_keyword[storage::keyword_or_default(total.keyword)] += total.total;
  std::vector<std::pair<std::string, std::int64_t>> most(by_keyword.begin(), by_keyword.end());
  // The map delivered the keywords in byte order and the sort is stable, so equal totals stay in
  // that order from one render to the next.
  std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting; earlier it would keep the first eight names instead of the eight
  // largest totals.
  if (most.size() > 8) most.resize(8);
  TemplateData rows{TemplateData::type::list};
  for (const auto& [keyword, total] : most) {
    TemplateData row{TemplateData::type::object};
    row.set("keyword", keyword);
    row.set("total", std::to_string(total));
    rows.push_back(std::move(row));
  }
  return rows;
}

TemplateData keyword_detail_rows(const std::vector<storage::KeywordDetail>& details) {
  TemplateData rows{TemplateData::type::list};
  for (const storage::KeywordDetail& detail : details) {
    TemplateData row{TemplateData::type::object};
    row.set("keyword", storage::keyword_or_default(detail.keyword));
    row.set("chat_name", detail.chat_name);
    // Already formatted here, whereas history and system event rows carry their stored time text.
    row.set("detected_at", format_brazil_datetime(detail.detected_at));
    rows.push_back(std::move(row));
  }
  return rows;
}

TemplateData system_event_rows(const std::vector<storage::SystemEventRow>& events) {
  TemplateData rows{TemplateData::type::list};
  for (const storage::SystemEventRow& event : events) {
    TemplateData row{TemplateData::type::object};
    row.set("id", std::to_string(event.id));
    row.set("event_type", event.event_type);
    row.set("message", event.message);
    row.set("created_at", event.created_at);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Two parallel lists: the value at a position belongs to the label at the same position.
TemplateData activity_data(const HourlyActivity& activity) {
  TemplateData data{TemplateData::type::object};
  data.set("labels", text_list(activity.labels));
  std::vector<std::string> values;
  for (const auto v : activity.values) values.push_back(std::to_string(v));
  data.set("values", text_list(values));
  return data;
}

TemplateData br_datetime_filter() {
  // The lambda receives the section's unrendered text, so it must render it first to get the
  // stored time. Without that, the template source itself would reach the formatter and come back
  // unchanged as unparsable.
  return mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
    return format_brazil_datetime(render(text));
  }};
}

}  // namespace zf::dashboard
