// The history's statements are built here from the filter, so each variant
// keeps the index range that makes it cheap: the chat filter walks
// (chat_id, detected_at), the keyset's first term bounds detected_at, and a
// search count stops after its limit. Rows come out typed, columns looked up
// once per statement, because the export reads the whole history through
// this one function a batch at a time.
#include "storage/alert_history_store.h"

#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storage/storage.h"

namespace zf::storage {

namespace {

// Keeps NULL apart from an empty string, where text() below folds both into one.
std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::string text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// Where each column of a history statement is.
struct RowColumns {
  int id, chat_id, message_id, chat_name, author, message, detected_at, keyword, message_link, message_date,
      delay_seconds, delivery_status, delivery_details, delivery_updated_at, username, sender_id, matched_text;

  // getColumnIndex throws for a name the result lacks, so a missing column fails here, even when
  // no row matches. "username" comes from the join in history_rows, the rest from o.*.
  explicit RowColumns(SQLite::Statement& stmt)
      : id(stmt.getColumnIndex("id")),
        chat_id(stmt.getColumnIndex("chat_id")),
        message_id(stmt.getColumnIndex("message_id")),
        chat_name(stmt.getColumnIndex("chat_name")),
        author(stmt.getColumnIndex("author")),
        message(stmt.getColumnIndex("message")),
        detected_at(stmt.getColumnIndex("detected_at")),
        keyword(stmt.getColumnIndex("keyword")),
        message_link(stmt.getColumnIndex("message_link")),
        message_date(stmt.getColumnIndex("message_date")),
        delay_seconds(stmt.getColumnIndex("delay_seconds")),
        delivery_status(stmt.getColumnIndex("delivery_status")),
        delivery_details(stmt.getColumnIndex("delivery_details")),
        delivery_updated_at(stmt.getColumnIndex("delivery_updated_at")),
        username(stmt.getColumnIndex("username")),
        sender_id(stmt.getColumnIndex("sender_id")),
        matched_text(stmt.getColumnIndex("matched_text")) {}

  HistoryRow read(SQLite::Statement& stmt) const {
    HistoryRow row;
    row.id = stmt.getColumn(id).getInt64();
    row.chat_id = stmt.getColumn(chat_id).getInt64();
    row.message_id = stmt.getColumn(message_id).getInt64();
    row.chat_name = text(stmt.getColumn(chat_name));
    row.author = text(stmt.getColumn(author));
    row.message = text(stmt.getColumn(message));
    row.detected_at = text(stmt.getColumn(detected_at));
    row.keyword = text(stmt.getColumn(keyword));
    row.message_link = optional_text(stmt.getColumn(message_link));
    row.message_date = optional_text(stmt.getColumn(message_date));
    // getInt64 would read NULL as 0, which would pass for a real delay; a NULL leaves the field as
    // HistoryRow initializes it.
    const SQLite::Column delay = stmt.getColumn(delay_seconds);
    if (!delay.isNull()) row.delay_seconds = delay.getInt64();
    row.delivery_status = text(stmt.getColumn(delivery_status));
    row.delivery_details = text(stmt.getColumn(delivery_details));
    row.delivery_updated_at = optional_text(stmt.getColumn(delivery_updated_at));
    row.username = optional_text(stmt.getColumn(username));
    const SQLite::Column sender = stmt.getColumn(sender_id);
    if (!sender.isNull()) row.sender_id = sender.getInt64();
    row.matched_text = optional_text(stmt.getColumn(matched_text));
    return row;
  }
};

}  // namespace

// Turns a row id into a position in the history's order. If no row has that id, detected_at stays
// empty and history_rows falls back to comparing ids alone.
HistoryCursor cursor_after(ClosingConnection& conn, std::int64_t id) {
  SQLite::Statement stmt(conn.db(), "SELECT detected_at FROM occurrences WHERE id = ?");
  stmt.bind(1, id);
  HistoryCursor cursor{std::nullopt, id};
  if (stmt.executeStep()) cursor.detected_at = stmt.getColumn(0).getString();
  return cursor;
}

// The SQL text and the bindings are chosen by the same tests. A numbered parameter keeps its
// number when others are left out, but binding a number above the highest one in the text throws,
// so a condition and its bind must change together.
std::vector<HistoryRow> history_rows(ClosingConnection& conn, const HistoryFilter& filter,
                                     const std::optional<HistoryCursor>& after, int limit) {
  // The left join keeps alerts whose chat has no row in chats; their username is NULL.
  std::string sql =
      "SELECT o.*, c.username AS username FROM occurrences o LEFT JOIN chats c ON c.chat_id = o.chat_id";
  std::vector<std::string> conditions;
  // AND binds tighter than OR: without the parentheses, the chat and cursor conditions would
  // restrict only the keyword match.
  if (!filter.query.empty()) conditions.push_back("(o.message LIKE ?1 OR o.author LIKE ?1 OR o.keyword LIKE ?1)");
  if (filter.chat) conditions.push_back("o.chat_id = ?2");
  // The first term bounds the index range; the second is the keyset proper.
  if (after && after->detected_at) conditions.push_back("o.detected_at <= ?3 AND (o.detected_at < ?3 OR o.id < ?4)");
  if (after && !after->detected_at) conditions.push_back("o.id < ?4");
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  // The order must match the cursor's comparison: after (10:05, id 7) come (10:05, id 6) and
  // (10:04, id 9), while (10:05, id 8) belongs before it. The id settles ties in detected_at, so
  // no row is repeated or skipped between them. SQLite takes a negative limit as no limit.
  sql += " ORDER BY o.detected_at DESC, o.id DESC LIMIT " + std::to_string(limit);

  SQLite::Statement stmt(conn.db(), sql);
  if (!filter.query.empty()) stmt.bind(1, "%" + filter.query + "%");
  if (filter.chat) stmt.bind(2, *filter.chat);
  if (after && after->detected_at) stmt.bind(3, *after->detected_at);
  if (after) stmt.bind(4, after->id);
  const RowColumns columns(stmt);
  std::vector<HistoryRow> rows;
  while (stmt.executeStep()) rows.push_back(columns.read(stmt));
  return rows;
}

HistoryCount history_count(ClosingConnection& conn, const HistoryFilter& filter) {
  std::string sql = "SELECT 1 FROM occurrences";
  if (!filter.query.empty()) sql += " WHERE (message LIKE ?1 OR author LIKE ?1 OR keyword LIKE ?1)";
  if (filter.chat) sql += filter.query.empty() ? " WHERE chat_id = ?2" : " AND chat_id = ?2";
  // The one extra row tells a full count from a cut one: were the limit 100, then 100 matches
  // return {100, false}, while 101 or more count as 101 and return {100, true}. Without a query
  // there is no cap and the count is exact.
  if (!filter.query.empty()) sql += " LIMIT " + std::to_string(kSearchCountLimit + 1);
  SQLite::Statement stmt(conn.db(), "SELECT COUNT(*) FROM (" + sql + ")");
  if (!filter.query.empty()) stmt.bind(1, "%" + filter.query + "%");
  if (filter.chat) stmt.bind(2, *filter.chat);
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so there is a column to
  // read.
  stmt.executeStep();
  const std::int64_t total = stmt.getColumn(0).getInt64();
  if (!filter.query.empty() && total > kSearchCountLimit) return {kSearchCountLimit, true};
  return {total, false};
}

std::vector<HistoryRow> history_rows(const HistoryFilter& filter, const std::optional<HistoryCursor>& after,
                                     int limit) {
  ClosingConnection conn;
  return history_rows(conn, filter, after, limit);
}

// The cursor lookup and the page query share one connection. Without before_id the page starts at
// the newest row. The row with that id is itself left out, so passing the last id of one page
// gives the next.
HistoryPage history_page(const HistoryFilter& filter, std::optional<std::int64_t> before_id, int limit) {
  ClosingConnection conn;
  HistoryPage page;
  if (before_id) page.after = cursor_after(conn, *before_id);
  page.rows = history_rows(conn, filter, page.after, limit);
  return page;
}

}  // namespace zf::storage
