/*
 * Reads and deletes rows of the occurrences table, one connection per call. A delete opens its
 * transaction when it is prepared, and the connection's destructor commits it, so a failed commit
 * still throws out of the function. Both reads join chats from the left, so an alert whose chat
 * has no row there is returned all the same, with no username.
 */
#include "storage/occurrences_store.h"

#include "storage/storage.h"

namespace zf::storage {

namespace {

// Keeps NULL apart from stored empty text: NULL gives nullopt, '' gives an empty string.
std::optional<std::string> column_text(SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

}  // namespace

void delete_occurrence(std::int64_t id) {
  ClosingConnection conn;
  auto remove = conn.prepare("DELETE FROM occurrences WHERE id=?");
  remove.bind(1, static_cast<int64_t>(id));
  remove.exec();
}

std::int64_t delete_all_occurrences() {
  // The rows the one statement removed are the ones counted: an alert the
  // monitor stores meanwhile is either both or neither.
  ClosingConnection conn;
  return conn.exec("DELETE FROM occurrences");
}

std::optional<OccurrenceLinkTarget> occurrence_link_target(std::int64_t id) {
  ClosingConnection conn;
  auto row = conn.prepare(
      "SELECT o.chat_id, o.message_id, c.username FROM occurrences o "
      "LEFT JOIN chats c ON c.chat_id = o.chat_id WHERE o.id=?");
  row.bind(1, static_cast<int64_t>(id));
  // nullopt means the alert itself is gone; a missing chat row only leaves the username empty.
  if (!row.executeStep()) return std::nullopt;
  return OccurrenceLinkTarget{row.getColumn(0).getInt64(), row.getColumn(1).getInt64(), column_text(row, 2)};
}

std::vector<RecentAlert> recent_alerts(std::int64_t after_id, std::string_view search,
                                       std::optional<std::int64_t> chat, int limit) {
  // Both stored forms (ISO with offset, and the database's own UTC text)
  // are read as instants by julianday; text comparison would mix them up.
  std::string sql =
      "SELECT o.id, o.keyword, o.chat_name, o.author, o.message, o.message_link, o.chat_id, o.message_id, "
      "c.username FROM occurrences o LEFT JOIN chats c ON c.chat_id = o.chat_id "
      "WHERE o.id > ? AND julianday(COALESCE(NULLIF(o.message_date, ''), o.detected_at)) >= "
      "julianday('now', '-5 minutes')";
  // These optional clauses must be appended in the order the values are bound below. With search
  // and chat both set, after_id is parameter 1, the pattern 2 to 4, the chat 5 and the limit 6;
  // with neither, the limit is 2.
  if (!search.empty()) sql += " AND (o.message LIKE ? OR o.author LIKE ? OR o.keyword LIKE ?)";
  if (chat) sql += " AND o.chat_id = ?";
  // Ascending ids let a caller cut off by the limit go on from the last id it received. SQLite
  // takes a negative limit as no limit.
  sql += " ORDER BY o.id ASC LIMIT ?";

  ClosingConnection conn;
  auto rows = conn.prepare(sql);
  int index = 1;
  rows.bind(index++, static_cast<int64_t>(after_id));
  if (!search.empty()) {
    std::string pattern = "%" + std::string(search) + "%";
    for (int i = 0; i < 3; ++i) rows.bind(index++, pattern);
  }
  if (chat) rows.bind(index++, static_cast<int64_t>(*chat));
  rows.bind(index++, limit);

  std::vector<RecentAlert> alerts;
  while (rows.executeStep()) {
    alerts.push_back({.id = rows.getColumn(0).getInt64(),
                      .keyword = column_text(rows, 1).value_or(""),
                      .chat_name = column_text(rows, 2),
                      .author = column_text(rows, 3),
                      .message = column_text(rows, 4),
                      .message_link = column_text(rows, 5),
                      .chat_id = rows.getColumn(6).getInt64(),
                      .message_id = rows.getColumn(7).getInt64(),
                      .username = column_text(rows, 8)});
  }
  return alerts;
}

}  // namespace zf::storage
