// An alert's delivery as stored, read back: by the pipeline before it
// delivers again, and by the retry and the restart looking for what is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types.h"

namespace zf::storage {

// Delivery details read from stored JSON (delivery_details_json); empty
// when unreadable.
DeliveryDetails parse_delivery_details(std::string_view json);

struct StoredDelivery {
  std::string status;
  DeliveryDetails details;
};
// Status and details of one alert; absent when there is no such row.
std::optional<StoredDelivery> stored_delivery(std::int64_t chat_id, std::int64_t message_id);

// A stored alert with what it takes to compose its text again.
struct DeliveryRecord {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string chat_name;
  std::string author;
  std::string message;
  std::string keyword;
  std::optional<std::string> message_link;
  DeliveryDetails delivery_details;
  std::optional<std::string> username;  // the chat's, when known and not empty
  std::optional<std::string> matched_text;
};

// The `limit` oldest "partial" or "failed" alerts, oldest first: by the
// message's date, then by storage (a message can be stored after newer
// ones: caught up, edited, or stored late).
std::vector<DeliveryRecord> unfinished_deliveries(int limit);

// The alerts left "pending" (stored, their delivery never finished), oldest
// first, at most `limit`. A pending row without a delivery time is either
// one stored just before a kill or one from a file older than the delivery
// columns, which reads every old alert as pending; only those detected in
// the last day are taken, so history is not sent again.
std::vector<DeliveryRecord> pending_deliveries(int limit);

}  // namespace zf::storage
