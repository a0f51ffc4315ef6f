// What the dashboard's main page shows, read from the store in one call on
// one connection: a page of the history, the chats, the statistics and the
// settings the page needs, as typed values. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/alert_history_store.h"

namespace zf::storage {

struct MainPageQuery {
  HistoryFilter filter;
  // The page's parameter "antes": the history continues after this alert.
  std::optional<std::int64_t> before_id;
  int history_limit = 0;
  std::chrono::system_clock::time_point now;
};

// Every column of a chat.
struct ChatRow {
  std::int64_t chat_id = 0;
  std::string name;
  std::string kind;
  bool selected = false;
  std::optional<std::string> username;
};

struct GroupTotal {
  std::string chat_name;
  std::int64_t total = 0;
};

// Alerts stored with one keyword, spelled as stored ("" included).
struct KeywordTotal {
  std::string keyword;
  std::int64_t total = 0;
};

struct KeywordDetail {
  std::string keyword;
  std::string chat_name;
  std::string detected_at;
};

struct SystemEventRow {
  std::int64_t id = 0;
  std::string event_type;
  std::string message;
  std::string created_at;
};

// The settings the page shows, each as stored, or its default when the key
// has no row.
struct MainPageSettings {
  std::string keyword;
  std::string telegram_user_id;
  std::string telegram_username;
  std::string onboarding_completed;
  std::string bot_token;
  std::string bot_chat_id;
  std::string bot_username;
  std::string native_sound;
  std::string native_enabled;
  std::string updates_dismissed_version;
  std::string updates_install_message;
};

struct MainPageData {
  // Where the history continues, when the query names an alert.
  std::optional<HistoryCursor> after;
  // At most history_limit rows after `after` (from the newest without it).
  std::vector<HistoryRow> history;
  // Chosen chats first, then by name, case aside.
  std::vector<ChatRow> chats;
  // Alerts detected in the 24 hours up to `now`.
  std::int64_t alerts_24h = 0;
  std::int64_t selected_count = 0;
  // Mean delay of the last 7 days' sent alerts with a delay of 0 to 99 s;
  // absent when none.
  std::optional<double> average_delay;
  // The 8 chats with most alerts in the last 7 days, most first.
  std::vector<GroupTotal> top_groups;
  // Every stored keyword in ascending order, and the sum of their totals:
  // the number of all alerts.
  std::vector<KeywordTotal> keyword_totals;
  std::int64_t total_alerts = 0;
  // The 30 newest alerts.
  std::vector<KeywordDetail> keyword_details;
  // The alerts matching the filter; absent without one (then total_alerts).
  std::optional<HistoryCount> matching;
  std::optional<std::string> first_alert;
  std::optional<std::string> last_alert;
  // Alerts of the 12 hours up to `now` by local hour, "YYYY-MM-DD HH:00".
  std::map<std::string, std::int64_t> alerts_per_hour;
  // The 5 newest, newest first.
  std::vector<SystemEventRow> system_events;
  MainPageSettings settings;
};

// Throws SQLite::Exception on a database failure.
MainPageData read_main_page(const MainPageQuery& query);

}  // namespace zf::storage
