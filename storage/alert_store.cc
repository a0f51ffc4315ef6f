#include "storage/alert_store.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

constexpr char kDeliveryRecordColumns[] =
    "SELECT o.chat_id,o.message_id,o.chat_name,o.author,o.message,o.keyword,o.message_link,o.delivery_details,"
    "c.username,o.matched_text FROM occurrences o LEFT JOIN chats c ON c.chat_id=o.chat_id ";

std::string text_or_empty(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

DeliveryRecord read_delivery_record(SQLite::Statement& stmt) {
  DeliveryRecord record;
  record.chat_id = stmt.getColumn(0).getInt64();
  record.message_id = stmt.getColumn(1).getInt64();
  record.chat_name = stmt.getColumn(2).getString();
  record.author = stmt.getColumn(3).getString();
  record.message = stmt.getColumn(4).getString();
  record.keyword = stmt.getColumn(5).getString();
  if (!stmt.getColumn(6).isNull()) record.message_link = stmt.getColumn(6).getString();
  record.delivery_details = parse_delivery_details(text_or_empty(stmt.getColumn(7)));
  if (std::string username = text_or_empty(stmt.getColumn(8)); !username.empty()) record.username = username;
  if (!stmt.getColumn(9).isNull()) record.matched_text = stmt.getColumn(9).getString();
  return record;
}

std::vector<DeliveryRecord> delivery_records(const std::string& where_and_order, int limit) {
  ClosingConnection conn;
  auto stmt = conn.prepare(kDeliveryRecordColumns + where_and_order + " LIMIT ?");
  stmt.bind(1, limit);
  std::vector<DeliveryRecord> records;
  while (stmt.executeStep()) records.push_back(read_delivery_record(stmt));
  return records;
}

std::optional<std::string> column_text(SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

}  // namespace

bool save_occurrence(const NewOccurrence& o) {
  ClosingConnection conn;
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO occurrences(chat_id,message_id,chat_name,author,message,keyword,"
      "message_link,message_date,delay_seconds,sender_id,matched_text) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
  stmt.bind(1, static_cast<int64_t>(o.chat_id));
  stmt.bind(2, static_cast<int64_t>(o.message_id));
  stmt.bind(3, o.chat_name);
  stmt.bind(4, o.author);
  stmt.bind(5, o.message);
  stmt.bind(6, o.keyword);
  if (o.message_link) stmt.bind(7, *o.message_link); else stmt.bind(7);
  if (o.message_date) stmt.bind(8, *o.message_date); else stmt.bind(8);
  if (o.delay_seconds) stmt.bind(9, static_cast<int64_t>(*o.delay_seconds)); else stmt.bind(9);
  if (o.sender_id) stmt.bind(10, static_cast<int64_t>(*o.sender_id)); else stmt.bind(10);
  if (o.matched_text) stmt.bind(11, *o.matched_text); else stmt.bind(11);
  return stmt.exec() > 0;
}

std::optional<std::string> occurrence_delivery_status(std::int64_t chat_id, std::int64_t message_id) {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT delivery_status FROM occurrences WHERE chat_id=? AND message_id=?");
  stmt.bind(1, static_cast<int64_t>(chat_id));
  stmt.bind(2, static_cast<int64_t>(message_id));
  if (!stmt.executeStep()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

std::optional<std::string> latest_message_date(std::int64_t chat_id) {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT MAX(message_date) FROM occurrences WHERE chat_id=? AND message_date IS NOT NULL");
  stmt.bind(1, static_cast<int64_t>(chat_id));
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return std::nullopt;
  std::string date = stmt.getColumn(0).getString();
  if (date.empty()) return std::nullopt;
  return date;
}

std::string delivery_details_json(const DeliveryDetails& details) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [channel, result] : details) object[channel] = result;
  return platform::dump(object, {.spaced = true, .ascii = false});
}

void update_delivery(std::int64_t chat_id, std::int64_t message_id, std::string_view status,
                     const DeliveryDetails& details) {
  const std::string details_text = delivery_details_json(details);
  ClosingConnection conn;
  auto stmt = conn.prepare(
      "UPDATE occurrences SET delivery_status=?,delivery_details=?,delivery_updated_at=CURRENT_TIMESTAMP "
      "WHERE chat_id=? AND message_id=?");
  stmt.bind(1, std::string(status));
  stmt.bind(2, details_text);
  stmt.bind(3, static_cast<int64_t>(chat_id));
  stmt.bind(4, static_cast<int64_t>(message_id));
  stmt.exec();
}

DeliveryDetails parse_delivery_details(std::string_view json) {
  DeliveryDetails details;
  auto parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return details;
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    details.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  return details;
}

std::optional<StoredDelivery> stored_delivery(std::int64_t chat_id, std::int64_t message_id) {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT delivery_status,delivery_details FROM occurrences WHERE chat_id=? AND message_id=?");
  stmt.bind(1, static_cast<int64_t>(chat_id));
  stmt.bind(2, static_cast<int64_t>(message_id));
  if (!stmt.executeStep()) return std::nullopt;
  return StoredDelivery{stmt.getColumn(0).getString(), parse_delivery_details(text_or_empty(stmt.getColumn(1)))};
}

std::vector<DeliveryRecord> unfinished_deliveries(int limit) {
  return delivery_records("WHERE o.delivery_status IN ('partial','failed') ORDER BY o.message_date ASC,o.id ASC",
                          limit);
}

std::vector<DeliveryRecord> pending_deliveries(int limit) {
  return delivery_records(
      "WHERE o.delivery_status='pending' AND (o.delivery_updated_at IS NOT NULL OR "
      "o.detected_at>=datetime('now','-1 day')) ORDER BY o.id ASC",
      limit);
}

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
  if (!search.empty()) sql += " AND (o.message LIKE ? OR o.author LIKE ? OR o.keyword LIKE ?)";
  if (chat) sql += " AND o.chat_id = ?";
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
