// What the dashboard's alert routes read and delete of the alert history:
// one alert or all of them removed, the message an alert points to, and the
// alerts of the last minutes that the page's live pop-up polls for. Any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::storage {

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
