// Where an alert is stored: every write and read of the alert's row.
// The row lives in the table `occurrences`. The monitor stores it and records
// its delivery; the retry and the restart read back what is left to deliver;
// the dashboard reads, links and deletes it. Any thread; each call on its
// own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types.h"

namespace zf::storage {

// The monitor's side: storing an alert and its delivery.

// The keyword an alert stands for when it was stored without one.
inline constexpr std::string_view kDefaultKeyword = "BUG";
// `stored`, or kDefaultKeyword when it is empty.
inline std::string keyword_or_default(std::string_view stored) {
  return std::string(stored.empty() ? kDefaultKeyword : stored);
}

// The alert as the monitor stores it.
struct NewOccurrence {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string chat_name;
  std::string author;
  std::string message;
  std::string keyword = std::string(kDefaultKeyword);
  std::optional<std::string> message_link;
  std::optional<std::string> message_date;
  std::optional<std::int64_t> delay_seconds;
  std::optional<std::int64_t> sender_id;  // Telegram's id of the user or chat that sent it
  std::optional<std::string> matched_text;  // the text the keyword or pattern matched
};
// INSERT OR IGNORE: an existing (chat_id, message_id) row stays unchanged.
// True when this call stored the row.
bool save_occurrence(const NewOccurrence& occurrence);

// The alert's delivery_status; absent when there is no such alert.
std::optional<std::string> occurrence_delivery_status(std::int64_t chat_id, std::int64_t message_id);
// MAX(message_date) of the chat's alerts; absent when none has a date.
std::optional<std::string> latest_message_date(std::int64_t chat_id);
// Delivery details as stored: JSON, members in order, ", "/": ", non-ASCII
// kept.
std::string delivery_details_json(const DeliveryDetails& details);
// Writes status and details (delivery_details_json). A pair without a row
// changes nothing.
void update_delivery(std::int64_t chat_id, std::int64_t message_id, std::string_view status,
                     const DeliveryDetails& details);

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

// The dashboard's side: one alert or all of them removed, the message an
// alert points to, and the alerts of the last minutes that the page's live
// pop-up polls for.

// No error when there is no such alert.
void delete_occurrence(std::int64_t id);
// Every alert removed; returns how many, counted by the deleting statement
// itself, so an alert stored meanwhile is either counted or kept.
std::int64_t delete_all_occurrences();

// The message of an alert, with its chat's username (left join).
struct OccurrenceLinkTarget {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::optional<std::string> username;
};
std::optional<OccurrenceLinkTarget> occurrence_link_target(std::int64_t id);

// One alert of the live feed; absent is NULL.
struct RecentAlert {
  std::int64_t id = 0;
  std::string keyword;  // NULL reads as ""
  std::optional<std::string> chat_name, author, message, message_link;
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::optional<std::string> username;
};
// Alerts with an id above `after_id` whose message time (message_date, else
// detected_at) is at most 5 minutes old, oldest id first, at most `limit`.
// `search`, when not empty, must match message, author or keyword by LIKE
// ("%" and "_" keep their meaning); `chat` restricts to one chat.
std::vector<RecentAlert> recent_alerts(std::int64_t after_id, std::string_view search,
                                       std::optional<std::int64_t> chat, int limit);

}  // namespace zf::storage
