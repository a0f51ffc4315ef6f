#include "dashboard/main_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <httplib.h>
#include <kainjow/mustache.hpp>

#include "dashboard/alert_history.h"
#include "dashboard/http_util.h"
#include "dashboard/supervision.h"
#include "dashboard/test_hooks.h"
#include "platform/paths.h"
#include "alerts/text_rules.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"
#include "platform/release.h"
#include "system/startup_service.h"
#include "system/update_service.h"

namespace zf::dashboard {
namespace {

namespace mustache = kainjow::mustache;
using Clock = std::chrono::system_clock;

constexpr std::string_view kViews[] = {"dashboard", "palavras",  "notificacoes", "sistema",
                                       "backup",    "checklist", "sugestoes",    "atualizacoes"};
constexpr std::string_view kWhatsappShare = "https://wa.me/";
constexpr std::string_view kTelegramShare = "https://t.me/share/url";
// No built-in video: without ZELOR_BOT_TUTORIAL_VIDEO the page shows the
// written steps only.
constexpr std::string_view kBuiltinTutorialVideo = "";

std::string first_value(const QueryValues& query, const std::string& name) {
  const auto it = query.equal_range(name).first;
  return it != query.end() && it->first == name ? it->second : "";
}

// Percent-encodes UTF-8 bytes except ASCII letters, digits and `keep`.
std::string percent_encode(std::string_view text, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string utc_text(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string local_text(std::time_t secs, const char* format) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Parses ISO 8601 (date, optional [T ]time with optional seconds, fraction
// and offset) into seconds since the epoch.
std::optional<std::time_t> parse_iso(const std::string& text) {
  static const std::regex kIso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?)?)"
      R"((?:([+-])(\d{2}):?(\d{2})(?::(\d{2})(?:\.\d+)?)?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, kIso)) return std::nullopt;
  // An offset needs a time before it.
  if (m[7].matched && !m[4].matched) return std::nullopt;
  const auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  std::tm tm{};
  tm.tm_year = num(1) - 1900;
  tm.tm_mon = num(2) - 1;
  tm.tm_mday = num(3);
  tm.tm_hour = num(4);
  tm.tm_min = num(5);
  tm.tm_sec = num(6);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > kDays[tm.tm_mon] ||
      tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59 || num(8) > 23 || num(9) > 59)
    return std::nullopt;
  const int year = tm.tm_year + 1900;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) return std::nullopt;
  std::time_t secs = timegm(&tm);
  if (m[7].matched) {
    const long offset = num(8) * 3600L + num(9) * 60L + num(10);
    secs -= m[7] == "-" ? -offset : offset;
  }
  return secs;
}

// A SQLite row as template data: NULL columns are left out.
mustache::data row_data(SQLite::Statement& stmt) {
  mustache::data row{mustache::data::type::object};
  for (int i = 0; i < stmt.getColumnCount(); ++i) {
    const SQLite::Column column = stmt.getColumn(i);
    if (column.isNull()) continue;
    row.set(stmt.getColumnName(i), column.getString());
  }
  return row;
}

mustache::data json_data(const nlohmann::json& value) {
  if (value.is_object()) {
    mustache::data out{mustache::data::type::object};
    for (const auto& [key, member] : value.items())
      if (!member.is_null()) out.set(key, json_data(member));
    return out;
  }
  if (value.is_array()) {
    mustache::data out{mustache::data::type::list};
    for (const auto& item : value) out.push_back(json_data(item));
    return out;
  }
  if (value.is_boolean()) return mustache::data{value.get<bool>()};
  if (value.is_string()) return mustache::data{value.get<std::string>()};
  if (value.is_null()) return mustache::data{false};
  return mustache::data{value.dump()};
}

mustache::data text_list(const std::vector<std::string>& items) {
  mustache::data out{mustache::data::type::list};
  for (const auto& item : items) out.push_back(mustache::data{item});
  return out;
}

std::int64_t single_integer(SQLite::Database& db, const std::string& sql, const std::string& bound = "") {
  SQLite::Statement stmt(db, sql);
  if (!bound.empty()) stmt.bind(1, bound);
  return stmt.executeStep() && !stmt.getColumn(0).isNull() ? stmt.getColumn(0).getInt64() : 0;
}

std::optional<std::string> single_text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

// Page templates are parsed once and again only when the file changes:
// parsing the page costs more than its queries at ordinary sizes. Renders
// share a parsed template under a lock.
struct ParsedTemplate {
  std::filesystem::file_time_type modified;
  std::unique_ptr<mustache::mustache> tmpl;
};

std::mutex template_mutex;

// The cached template `name`, read again when its file changed. Called with
// template_mutex held.
ParsedTemplate& parsed_template(const std::string& name) {
  static std::map<std::string, ParsedTemplate> cache;
  const auto path = app_paths::resource_dir() / "templates" / name;
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) throw std::runtime_error("template not found: " + path.string());
  ParsedTemplate& parsed = cache[name];
  if (!parsed.tmpl || parsed.modified != modified) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("template not found: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto tmpl = std::make_unique<mustache::mustache>(text.str());
    if (!tmpl->is_valid()) throw std::runtime_error(name + ": " + tmpl->error_message());
    parsed = {modified, std::move(tmpl)};
  }
  return parsed;
}

std::string render_template(const std::string& name, const mustache::data& data) {
  std::lock_guard lock(template_mutex);
  ParsedTemplate& parsed = parsed_template(name);
  std::string html = parsed.tmpl->render(data);
  if (!parsed.tmpl->is_valid()) {
    const std::string message = parsed.tmpl->error_message();
    parsed.tmpl.reset();
    throw std::runtime_error(name + ": " + message);
  }
  return html;
}

mustache::data br_datetime_filter() {
  return mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
    return format_brazil_datetime(render(text));
  }};
}

// The history rows of `context` (its `occurrences` and `br_datetime`)
// through their own template, which the page and its "more" pages share.
std::string alert_rows_html(const mustache::data& context) { return render_template("alert_rows.html", context); }

constexpr int kHistoryPage = 20;

// One page of the history after `after` (from the newest when absent), as
// template rows; `next` is the id that the following page starts after, or
// absent when no row follows. One row more than the page is read to know.
mustache::data history(SQLite::Database& db, const HistoryFilter& filter, const std::optional<HistoryCursor>& after,
                       std::optional<std::int64_t>& next) {
  mustache::data rows{mustache::data::type::list};
  int count = 0;
  std::int64_t last_id = 0;
  next.reset();
  for_each_history_row(db, filter, after, kHistoryPage + 1, [&](SQLite::Statement& stmt) {
    if (++count > kHistoryPage) {
      next = last_id;
      return;
    }
    mustache::data row = row_data(stmt);
    const auto text = [&](const char* column) {
      const SQLite::Column c = stmt.getColumn(column);
      return c.isNull() ? std::string() : c.getString();
    };
    const std::int64_t chat_id = stmt.getColumn("chat_id").getInt64();
    const std::int64_t message_id = stmt.getColumn("message_id").getInt64();
    const SQLite::Column username_column = stmt.getColumn("username");
    std::optional<std::string> username;
    if (!username_column.isNull()) username = username_column.getString();
    last_id = stmt.getColumn("id").getInt64();

    row.set("message_html", marked_message_html(text("message"), text("keyword")));
    row.set("delivery_channels", delivery_channels(text("delivery_details")));
    std::optional<std::string> link = text("message_link");
    if (link->empty()) link = fallback_message_link(chat_id, message_id, username);
    if (link) row.set("message_link", *link);
    if (const auto app = telegram_app_link(chat_id, message_id, username)) row.set("telegram_app_link", *app);
    const ShareLinks share = share_links(text("keyword"), text("chat_name"), text("message"), link);
    row.set("whatsapp_share_link", share.whatsapp);
    row.set("telegram_share_link", share.telegram);
    rows.push_back(std::move(row));
  });
  return rows;
}

// The filter as query parameters, for the page's links.
QueryParams filter_params(const HistoryFilter& filter) {
  QueryParams params;
  if (!filter.query.empty()) params.emplace_back("q", filter.query);
  if (filter.chat) params.emplace_back("chat", std::to_string(*filter.chat));
  return params;
}

// The address of the page of rows after `id`, which the page's script turns
// into its JSON call.
std::string more_link(const HistoryFilter& filter, std::int64_t id) {
  QueryParams params = filter_params(filter);
  params.emplace_back("antes", std::to_string(id));
  return main_page_url(params, "historico");
}

// The cursor named by the parameter "antes"; absent without a positive
// whole number.
std::optional<HistoryCursor> before_parameter(SQLite::Database& db, const std::string& value) {
  const auto id = parse_whole_number(trim(value));
  if (!id || *id <= 0) return std::nullopt;
  return cursor_after(db, *id);
}

mustache::data statistics_rows(SQLite::Database& db, const std::string& sql, const std::string& since) {
  SQLite::Statement stmt(db, sql);
  if (!since.empty()) stmt.bind(1, since);
  mustache::data rows{mustache::data::type::list};
  while (stmt.executeStep()) rows.push_back(row_data(stmt));
  return rows;
}

// Also answers the number of all occurrences: the groups cover every row,
// which spares a second pass over a large table.
mustache::data keyword_stats(SQLite::Database& db, std::int64_t& total_messages) {
  // Walks the keyword index one distinct keyword at a time (a seek each)
  // and counts each one's range: about three times faster than GROUP BY
  // over a large history. "" then joins "BUG".
  SQLite::Statement next(db, "SELECT MIN(keyword) FROM occurrences WHERE keyword > ?");
  SQLite::Statement count(db, "SELECT COUNT(*) FROM occurrences WHERE keyword = ?");
  std::map<std::string, std::int64_t> by_keyword;
  total_messages = 0;
  std::optional<std::string> previous;
  for (;;) {
    std::optional<std::string> keyword;
    if (!previous) {
      // The smallest keyword; "" sorts first and "> ?" would skip it.
      SQLite::Statement first(db, "SELECT MIN(keyword) FROM occurrences");
      if (first.executeStep() && !first.getColumn(0).isNull()) keyword = first.getColumn(0).getString();
    } else {
      next.reset();
      next.bind(1, *previous);
      if (next.executeStep() && !next.getColumn(0).isNull()) keyword = next.getColumn(0).getString();
    }
    if (!keyword) break;
    previous = keyword;
    count.reset();
    count.bind(1, *keyword);
    count.executeStep();
    const std::int64_t total = count.getColumn(0).getInt64();
    total_messages += total;
    by_keyword[keyword->empty() ? "BUG" : *keyword] += total;
  }
  std::vector<std::pair<std::string, std::int64_t>> totals(by_keyword.begin(), by_keyword.end());
  std::stable_sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (totals.size() > 8) totals.resize(8);
  mustache::data rows{mustache::data::type::list};
  for (const auto& [keyword, total] : totals) {
    mustache::data row{mustache::data::type::object};
    row.set("keyword", keyword);
    row.set("total", std::to_string(total));
    rows.push_back(std::move(row));
  }
  return rows;
}

mustache::data keyword_details(SQLite::Database& db) {
  SQLite::Statement stmt(db, "SELECT keyword, chat_name, detected_at FROM occurrences ORDER BY detected_at DESC LIMIT 30");
  mustache::data rows{mustache::data::type::list};
  while (stmt.executeStep()) {
    std::string keyword = stmt.getColumn(0).getString();
    mustache::data row{mustache::data::type::object};
    row.set("keyword", keyword.empty() ? "BUG" : keyword);
    row.set("chat_name", stmt.getColumn(1).getString());
    row.set("detected_at", format_brazil_datetime(stmt.getColumn(2).getString()));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> read_settings(SQLite::Database& db) {
  std::map<std::string, std::string> settings;
  SQLite::Statement stmt(db, "SELECT key, value FROM settings");
  while (stmt.executeStep()) settings.emplace(stmt.getColumn(0).getString(), stmt.getColumn(1).getString());
  return settings;
}

}  // namespace

std::string telegram_download_link(platform::System system) {
  switch (system) {
    case platform::System::kWindows:
      return "https://telegram.org/dl/desktop/win64";
    case platform::System::kMacos:
      return "https://desktop.telegram.org/download?os=macos";
    case platform::System::kLinux:
      break;
  }
  return "https://desktop.telegram.org/";
}

std::string bot_tutorial_embed_url(std::string_view address) {
  static const std::regex kVideo(R"((?:youtu\.be/|youtube\.com/(?:watch\?v=|embed/|shorts/))([A-Za-z0-9_-]{11}))");
  const std::string text = trim(address);
  std::smatch m;
  if (!std::regex_search(text, m, kVideo)) return "";
  return std::string(kTutorialVideoOrigin) + "/embed/" + m[1].str() + "?rel=0";
}

std::string bot_tutorial_embed_url() {
  const auto configured = platform::get_env("ZELOR_BOT_TUTORIAL_VIDEO");
  return bot_tutorial_embed_url(configured ? *configured : std::string(kBuiltinTutorialVideo));
}

std::string format_brazil_datetime(std::optional<std::string_view> value) {
  if (!value || value->empty()) return "—";
  std::string text(*value);
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  const auto secs = parse_iso(text);
  if (!secs) return std::string(*value);
  return local_text(*secs, "%d/%m/%Y %H:%M");
}

HourlyActivity hourly_activity(SQLite::Database& db, Clock::time_point now) {
  const std::time_t now_secs = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&now_secs, &local);
  const std::time_t last_point = now_secs - (local.tm_min * 60 + local.tm_sec);

  std::map<std::string, std::int64_t> counts;
  SQLite::Statement stmt(db,
                         "SELECT strftime('%Y-%m-%d %H:00', detected_at, 'localtime') AS hour, COUNT(*) "
                         "FROM occurrences WHERE detected_at >= ? GROUP BY hour");
  stmt.bind(1, utc_text(now - std::chrono::hours(12)));
  while (stmt.executeStep())
    if (!stmt.getColumn(0).isNull()) counts[stmt.getColumn(0).getString()] = stmt.getColumn(1).getInt64();

  HourlyActivity activity;
  for (int back = 11; back >= 0; --back) {
    const std::time_t point = last_point - back * 3600;
    activity.labels.push_back(local_text(point, "%H:%M"));
    const auto it = counts.find(local_text(point, "%Y-%m-%d %H:00"));
    activity.values.push_back(it == counts.end() ? 0 : it->second);
  }
  return activity;
}

std::vector<std::string> configured_keywords(std::string_view setting) {
  std::string text(setting);
  std::replace(text.begin(), text.end(), ';', ',');
  std::vector<std::string> keywords;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string piece = trim(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) keywords.push_back(std::move(piece));
    start = comma + 1;
  }
  return keywords;
}

std::string delivery_channels(std::string_view delivery_details) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  if (!trim(delivery_details).empty()) {
    details = nlohmann::ordered_json::parse(delivery_details, nullptr, false);
    if (!details.is_object()) return "";
  }
  std::string joined;
  for (const auto& [channel, result] : details.items()) {
    if (!result.is_string() || result.get<std::string>() != "delivered") continue;
    if (!joined.empty()) joined += ", ";
    if (channel == "bot") {
      joined += "Bot";
    } else if (channel == "desktop") {
      joined += "Computador";
    } else if (channel == "saved_messages") {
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
  text += keyword.empty() ? std::string_view("BUG") : keyword;
  text += " em ";
  text += chat_name.empty() ? std::string_view("grupo") : chat_name;
  text += "\n\n";
  text += message;
  const std::string whatsapp_text = message_link ? text + "\n\n" + *message_link : text;
  ShareLinks links;
  links.whatsapp = std::string(kWhatsappShare) + "?text=" + percent_encode(whatsapp_text, "_.-~/", false);
  links.telegram = std::string(kTelegramShare) + "?url=" + percent_encode(message_link.value_or(""), "_.-~", true) +
                   "&text=" + percent_encode(text, "_.-~", true);
  return links;
}

MainPageServices main_page_services() {
  MainPageServices services;
  services.demo_mode = DEMO_MODE();
  services.monitor_running = [] { return monitor_running(); };
  services.startup_enabled = [] { return startup_service::startup_enabled(); };
  services.native_telegram_available = [] { return native_telegram_available(); };
  services.update_status = [](bool fresh) -> nlohmann::json {
    const std::string& version = release_config::APP_VERSION();
    if (!fresh) return update_service::cached_status(version);
    if (const auto feed = test_hooks::update_feed_url()) {
      update_service::Updater updater = update_service::production_updater();
      updater.feed_url = *feed;
      return update_service::check_for_updates(version, updater);
    }
    return update_service::check_for_updates(version);
  };
  services.update_preferences = [] {
    const auto preferences = update_service::update_preferences();
    return nlohmann::json{{"notify", preferences.notify}, {"automatic", preferences.automatic}};
  };
  return services;
}

std::string render_main_page(const QueryValues& query, const MainPageServices& services, Clock::time_point now) {
  std::string view = first_value(query, "view");
  if (std::find(std::begin(kViews), std::end(kViews), view) == std::end(kViews)) view = "dashboard";
  const std::string chat_text = trim(first_value(query, "chat"));
  const HistoryFilter filter = history_filter(first_value(query, "q"), chat_text);
  const auto step_it = query.find("step");

  mustache::data page{mustache::data::type::object};
  page.set("view", view);
  {
    storage::ClosingConnection conn;
    SQLite::Database& db = conn.db();
    const std::string day_ago = utc_text(now - std::chrono::hours(24));
    const std::string week_ago = utc_text(now - std::chrono::hours(24 * 7));

    const std::optional<HistoryCursor> after = before_parameter(db, first_value(query, "antes"));
    std::optional<std::int64_t> next;
    page.set("occurrences", history(db, filter, after, next));
    page.set("br_datetime", br_datetime_filter());
    page.set("alert_rows", alert_rows_html(page));
    if (next) page.set("more_link", more_link(filter, *next));
    page.set("history_continued", after.has_value());
    page.set("newest_link", main_page_url(filter_params(filter), "historico"));
    page.set("export_link", url_with_query("/alertas/exportar", filter_params(filter)));

    SQLite::Statement chats(db, "SELECT * FROM chats ORDER BY selected DESC, name COLLATE NOCASE");
    mustache::data chat_rows{mustache::data::type::list};
    while (chats.executeStep()) {
      mustache::data row = row_data(chats);
      row.set("selected", mustache::data{chats.getColumn("selected").getInt() == 1});
      chat_rows.push_back(std::move(row));
    }
    page.set("chats", chat_rows);

    page.set("alerts_24h",
             std::to_string(single_integer(db, "SELECT COUNT(*) FROM occurrences WHERE detected_at >= ?", day_ago)));
    page.set("selected_count", std::to_string(single_integer(db, "SELECT COUNT(*) FROM chats WHERE selected = 1")));
    {
      SQLite::Statement avg(db,
                            "SELECT AVG(delay_seconds) FROM occurrences WHERE delay_seconds BETWEEN 0 AND 99 "
                            "AND delivery_status IN ('delivered', 'partial', 'failed') AND detected_at >= ?");
      avg.bind(1, week_ago);
      const bool has = avg.executeStep() && !avg.getColumn(0).isNull();
      page.set("avg_delay", std::to_string(has ? std::llround(avg.getColumn(0).getDouble()) : 0));
    }
    // The unary plus keeps the planner on the time window instead of walking
    // the whole (chat_id, message_id) index for the grouping.
    page.set("top_groups", statistics_rows(db,
                                           "SELECT chat_name, COUNT(*) AS total FROM occurrences "
                                           "WHERE detected_at >= ? GROUP BY +chat_id, +chat_name "
                                           "ORDER BY total DESC LIMIT 8",
                                           week_ago));
    std::int64_t total_messages = 0;
    page.set("keyword_stats", keyword_stats(db, total_messages));
    page.set("keyword_details", keyword_details(db));
    page.set("total_messages", std::to_string(total_messages));
    // Without a filter the count is the total the keyword walk gave.
    const HistoryCount matching = filter.empty() ? HistoryCount{total_messages} : history_count(db, filter);
    if (matching.total > 0) page.set("history_count", history_count_text(matching));
    // Separate queries so that each of MIN and MAX is one index lookup.
    if (const auto first = single_text(db, "SELECT MIN(detected_at) FROM occurrences")) page.set("first_alert", *first);
    if (const auto last = single_text(db, "SELECT MAX(detected_at) FROM occurrences")) page.set("last_alert", *last);

    const HourlyActivity activity = hourly_activity(db, now);
    mustache::data activity_data{mustache::data::type::object};
    activity_data.set("labels", text_list(activity.labels));
    std::vector<std::string> values;
    for (const auto v : activity.values) values.push_back(std::to_string(v));
    activity_data.set("values", text_list(values));
    page.set("activity", activity_data);

    page.set("system_events",
             statistics_rows(db, "SELECT * FROM system_events ORDER BY created_at DESC, id DESC LIMIT 5", ""));

    const auto stored = read_settings(db);
    const auto setting = [&](std::string_view key, std::string_view fallback = "") {
      const auto it = stored.find(std::string(key));
      if (it == stored.end()) return std::string(fallback);
      return it->second;
    };
    const std::string keyword = setting(settings::kKeyword);
    page.set("keyword", keyword);
    page.set("configured_keywords", text_list(configured_keywords(keyword)));
    const std::string user_id = setting(settings::kTelegramUserId);
    const auto env_token = platform::get_env("ZELOR_BOT_TOKEN");
    const bool env_bot = env_token && !trim(*env_token).empty() && !user_id.empty();
    page.set("bot_connected", (!setting(settings::kBotToken).empty() && !setting(settings::kBotChatId).empty()) || env_bot);
    page.set("bot_username", setting(settings::kBotUsername));
    page.set("bot_token_saved", !setting(settings::kBotToken).empty());
    const std::string username = setting(settings::kTelegramUsername);
    page.set("account_name", username.empty() ? "Conta não confirmada" : username);
    page.set("telegram_verified", !user_id.empty());
    page.set("onboarding_open",
             first_value(query, "onboarding") == "1" || (setting(settings::kOnboardingCompleted).empty() && user_id.empty()));
    page.set("native_sound_enabled", setting(settings::kNativeSound, settings::kNativeSoundDefault) == "1");
    page.set("native_enabled", setting(settings::kNativeEnabled, settings::kNativeEnabledDefault) == "1");
    page.set("update_dismissed_version", setting(settings::kUpdatesDismissedVersion));
    page.set("update_install_message", setting(settings::kUpdatesInstallMessage));
  }

  page.set("query", filter.query);
  page.set("chat_filter", filter.chat ? chat_text : "");
  page.set("running", services.monitor_running());
  page.set("app_name", std::string(app_paths::APP_NAME));
  page.set("app_version", release_config::APP_VERSION());
  page.set("demo_mode", services.demo_mode);
  page.set("now_year", local_text(Clock::to_time_t(now), "%Y"));
  page.set("onboarding_step", step_it == query.end() ? "welcome" : first_value(query, "step"));
  page.set("notice", first_value(query, "notice"));
  page.set("telegram_app_installed", services.native_telegram_available());
  page.set("telegram_download_link", telegram_download_link());
  page.set("bot_tutorial_embed_url", bot_tutorial_embed_url());
  page.set("startup_enabled", services.startup_enabled());
  page.set("update_status", json_data(services.update_status(view == "notificacoes")));
  page.set("update_preferences", json_data(services.update_preferences()));
  page.set("update_channel", release_config::UPDATE_CHANNEL());
  return render_template("dashboard.html", page);
}

nlohmann::ordered_json more_alerts(const QueryValues& query) {
  const HistoryFilter filter = history_filter(first_value(query, "q"), first_value(query, "chat"));
  mustache::data context{mustache::data::type::object};
  std::optional<std::int64_t> next;
  {
    storage::ClosingConnection conn;
    context.set("occurrences", history(conn.db(), filter, before_parameter(conn.db(), first_value(query, "antes")), next));
  }
  context.set("br_datetime", br_datetime_filter());
  return {{"html", alert_rows_html(context)},
          {"more_link", next ? nlohmann::ordered_json(more_link(filter, *next)) : nlohmann::ordered_json()}};
}

std::string marked_message_html(std::string_view message, std::string_view keyword) {
  std::string html;
  std::size_t at = 0;
  for (const auto& [begin, end] : text_rules::keyword_spans(message, keyword)) {
    html += mustache::html_escape(std::string(message.substr(at, begin - at)));
    html += "<mark>";
    html += mustache::html_escape(std::string(message.substr(begin, end - begin)));
    html += "</mark>";
    at = end;
  }
  return html + mustache::html_escape(std::string(message.substr(at)));
}

void more_alerts_route(const httplib::Request& req, httplib::Response& res) { json_answer(res, more_alerts(req.params)); }

httplib::Server::Handler main_page_handler(MainPageServices services) {
  return [services = std::move(services)](const httplib::Request& req, httplib::Response& res) {
    res.set_content(render_main_page(req.params, services, Clock::now()), "text/html; charset=utf-8");
  };
}

}  // namespace zf::dashboard
