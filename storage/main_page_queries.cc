// The page reads a dozen small answers, and each must stay one index range
// or lookup however large the history grows (the plans are noted at the
// statements that depend on a trick). They run on one connection: opening
// one costs more than most of these statements. The statements answer in
// the store's terms; what the page makes of them (the default keyword,
// dates in local time, rounding) is the page model's.
#include "storage/main_page_queries.h"

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/time_text.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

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

std::vector<ChatRow> chats(SQLite::Database& db) {
  SQLite::Statement stmt(db, "SELECT * FROM chats ORDER BY selected DESC, name COLLATE NOCASE");
  std::vector<ChatRow> rows;
  while (stmt.executeStep()) {
    ChatRow row;
    row.chat_id = stmt.getColumn("chat_id").getInt64();
    row.name = stmt.getColumn("name").getString();
    row.kind = stmt.getColumn("kind").getString();
    row.selected = stmt.getColumn("selected").getInt() == 1;
    const SQLite::Column username = stmt.getColumn("username");
    if (!username.isNull()) row.username = username.getString();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<double> average_delay(SQLite::Database& db, const std::string& since) {
  SQLite::Statement avg(db,
                        "SELECT AVG(delay_seconds) FROM occurrences WHERE delay_seconds BETWEEN 0 AND 99 "
                        "AND delivery_status IN ('delivered', 'partial', 'failed') AND detected_at >= ?");
  avg.bind(1, since);
  if (!avg.executeStep() || avg.getColumn(0).isNull()) return std::nullopt;
  return avg.getColumn(0).getDouble();
}

std::vector<GroupTotal> top_groups(SQLite::Database& db, const std::string& since) {
  // The unary plus keeps the planner on the time window instead of walking
  // the whole (chat_id, message_id) index for the grouping.
  SQLite::Statement stmt(db,
                         "SELECT chat_name, COUNT(*) AS total FROM occurrences "
                         "WHERE detected_at >= ? GROUP BY +chat_id, +chat_name "
                         "ORDER BY total DESC LIMIT 8");
  stmt.bind(1, since);
  std::vector<GroupTotal> rows;
  while (stmt.executeStep()) rows.push_back({stmt.getColumn(0).getString(), stmt.getColumn(1).getInt64()});
  return rows;
}

// Walks the keyword index one distinct keyword at a time (a seek each) and
// counts each one's range: about three times faster than GROUP BY over a
// large history.
std::vector<KeywordTotal> keyword_totals(SQLite::Database& db) {
  SQLite::Statement next(db, "SELECT MIN(keyword) FROM occurrences WHERE keyword > ?");
  SQLite::Statement count(db, "SELECT COUNT(*) FROM occurrences WHERE keyword = ?");
  std::vector<KeywordTotal> totals;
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
    totals.push_back({*keyword, count.getColumn(0).getInt64()});
  }
  return totals;
}

std::vector<KeywordDetail> keyword_details(SQLite::Database& db) {
  SQLite::Statement stmt(db, "SELECT keyword, chat_name, detected_at FROM occurrences ORDER BY detected_at DESC LIMIT 30");
  std::vector<KeywordDetail> rows;
  while (stmt.executeStep())
    rows.push_back({stmt.getColumn(0).getString(), stmt.getColumn(1).getString(), stmt.getColumn(2).getString()});
  return rows;
}

std::map<std::string, std::int64_t> alerts_per_hour(SQLite::Database& db, const std::string& since) {
  std::map<std::string, std::int64_t> counts;
  SQLite::Statement stmt(db,
                         "SELECT strftime('%Y-%m-%d %H:00', detected_at, 'localtime') AS hour, COUNT(*) "
                         "FROM occurrences WHERE detected_at >= ? GROUP BY hour");
  stmt.bind(1, since);
  while (stmt.executeStep())
    if (!stmt.getColumn(0).isNull()) counts[stmt.getColumn(0).getString()] = stmt.getColumn(1).getInt64();
  return counts;
}

std::vector<SystemEventRow> system_events(SQLite::Database& db) {
  SQLite::Statement stmt(db, "SELECT * FROM system_events ORDER BY created_at DESC, id DESC LIMIT 5");
  std::vector<SystemEventRow> rows;
  while (stmt.executeStep())
    rows.push_back({stmt.getColumn("id").getInt64(), stmt.getColumn("event_type").getString(),
                    stmt.getColumn("message").getString(), stmt.getColumn("created_at").getString()});
  return rows;
}

// All rows at once: one statement instead of one per key.
MainPageSettings page_settings(SQLite::Database& db) {
  std::map<std::string, std::string, std::less<>> stored;
  SQLite::Statement stmt(db, "SELECT key, value FROM settings");
  while (stmt.executeStep()) stored.emplace(stmt.getColumn(0).getString(), stmt.getColumn(1).getString());
  const auto setting = [&](std::string_view key, std::string_view fallback = "") {
    const auto it = stored.find(key);
    return it == stored.end() ? std::string(fallback) : it->second;
  };
  MainPageSettings settings;
  settings.keyword = setting(storage::kKeyword);
  settings.telegram_user_id = setting(storage::kTelegramUserId);
  settings.telegram_username = setting(storage::kTelegramUsername);
  settings.onboarding_completed = setting(storage::kOnboardingCompleted);
  settings.bot_token = setting(storage::kBotToken);
  settings.bot_chat_id = setting(storage::kBotChatId);
  settings.bot_username = setting(storage::kBotUsername);
  settings.native_sound = setting(storage::kNativeSound, storage::kNativeSoundDefault);
  settings.native_enabled = setting(storage::kNativeEnabled, storage::kNativeEnabledDefault);
  settings.updates_dismissed_version = setting(storage::kUpdatesDismissedVersion);
  settings.updates_install_message = setting(storage::kUpdatesInstallMessage);
  return settings;
}

}  // namespace

MainPageData read_main_page(const MainPageQuery& query) {
  ClosingConnection conn;
  SQLite::Database& db = conn.db();
  const std::string day_ago = platform::sql_utc(query.now - std::chrono::hours(24));
  const std::string week_ago = platform::sql_utc(query.now - std::chrono::hours(24 * 7));

  MainPageData data;
  if (query.before_id) data.after = cursor_after(conn, *query.before_id);
  data.history = history_rows(conn, query.filter, data.after, query.history_limit);
  data.chats = chats(db);
  data.alerts_24h = single_integer(db, "SELECT COUNT(*) FROM occurrences WHERE detected_at >= ?", day_ago);
  data.selected_count = single_integer(db, "SELECT COUNT(*) FROM chats WHERE selected = 1");
  data.average_delay = average_delay(db, week_ago);
  data.top_groups = top_groups(db, week_ago);
  data.keyword_totals = keyword_totals(db);
  for (const KeywordTotal& keyword : data.keyword_totals) data.total_alerts += keyword.total;
  data.keyword_details = keyword_details(db);
  if (!query.filter.empty()) data.matching = history_count(conn, query.filter);
  // Separate queries so that each of MIN and MAX is one index lookup.
  data.first_alert = single_text(db, "SELECT MIN(detected_at) FROM occurrences");
  data.last_alert = single_text(db, "SELECT MAX(detected_at) FROM occurrences");
  data.alerts_per_hour = alerts_per_hour(db, platform::sql_utc(query.now - std::chrono::hours(12)));
  data.system_events = system_events(db);
  data.settings = page_settings(db);
  return data;
}

}  // namespace zf::storage
