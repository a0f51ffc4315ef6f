// The alert history as the main page, its "Mostrar mais alertas" pages and
// the CSV export read it: one filter (search text and chat), one order
// (newest detected_at first, the larger id first within a second) and a
// keyset in that order. The tie on id makes the order total, so pages that
// follow one another never repeat or skip a row, however ids and detection
// times relate. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zf::storage {

class ClosingConnection;

// The search text (matched with LIKE against message, author and keyword;
// "%" and "_" keep their wildcard meaning) and the chat.
struct HistoryFilter {
  std::string query;
  std::optional<std::int64_t> chat;
  bool empty() const { return query.empty() && !chat; }
};

// A place in the order: the rows after it are the older ones.
struct HistoryCursor {
  std::optional<std::string> detected_at;  // absent when the alert is gone; then only its id places it
  std::int64_t id = 0;
};

// Every column of an alert, and its chat's username. Absent is NULL.
struct HistoryRow {
  std::int64_t id = 0;
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string chat_name;
  std::string author;
  std::string message;
  std::string detected_at;
  std::string keyword;
  std::optional<std::string> message_link;
  std::optional<std::string> message_date;
  std::optional<std::int64_t> delay_seconds;
  std::string delivery_status;
  std::string delivery_details;
  std::optional<std::string> delivery_updated_at;
  std::optional<std::string> username;
  std::optional<std::int64_t> sender_id;
  std::optional<std::string> matched_text;
};

// How many alerts match: `total`, or more than `total` when `more`.
struct HistoryCount {
  std::int64_t total = 0;
  bool more = false;
};
// A search stops counting past this many: LIKE reads every row it counts,
// and a frequent word in a large history would cost each search page a
// pass over the whole table.
inline constexpr std::int64_t kSearchCountLimit = 10'000;

// Just after alert `id`: what the page's parameter "antes" names.
HistoryCursor cursor_after(ClosingConnection& conn, std::int64_t id);
// The rows in order, after `after` when given, at most `limit`.
std::vector<HistoryRow> history_rows(ClosingConnection& conn, const HistoryFilter& filter,
                                     const std::optional<HistoryCursor>& after, int limit);
// A chat filter counts one index range; a search up to kSearchCountLimit.
HistoryCount history_count(ClosingConnection& conn, const HistoryFilter& filter);

// The same, each on a connection of its own.
std::vector<HistoryRow> history_rows(const HistoryFilter& filter, const std::optional<HistoryCursor>& after,
                                     int limit);

// A page of the history after alert `before_id` (from the newest when
// absent), cursor and rows read on one connection.
struct HistoryPage {
  std::optional<HistoryCursor> after;
  std::vector<HistoryRow> rows;
};
HistoryPage history_page(const HistoryFilter& filter, std::optional<std::int64_t> before_id, int limit);

}  // namespace zf::storage
