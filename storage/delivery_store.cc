#include "storage/delivery_store.h"

#include <nlohmann/json.hpp>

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

// The limit is bound as parameter 1, so the clause must carry no placeholder of its own. SQLite
// takes a negative limit as no limit.
std::vector<DeliveryRecord> delivery_records(const std::string& where_and_order, int limit) {
  ClosingConnection conn;
  auto stmt = conn.prepare(kDeliveryRecordColumns + where_and_order + " LIMIT ?");
  stmt.bind(1, limit);
  std::vector<DeliveryRecord> records;
  while (stmt.executeStep()) records.push_back(read_delivery_record(stmt));
  return records;
}

}  // namespace

DeliveryDetails parse_delivery_details(std::string_view json) {
  DeliveryDetails details;
  // The final false turns parse exceptions off: malformed or empty text comes back discarded and
  // gives empty details.
  auto parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return details;
  // Members keep their stored order, and a value that is not a string is kept as its JSON text:
  // {"a":"x","b":3} gives a=x and b=3.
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
  // An alert detected 25 hours ago is taken only if it has a delivery time; one detected 23 hours
  // ago is taken either way.
  return delivery_records(
      "WHERE o.delivery_status='pending' AND (o.delivery_updated_at IS NOT NULL OR "
      "o.detected_at>=datetime('now','-1 day')) ORDER BY o.id ASC",
      limit);
}

}  // namespace zf::storage
