// The alert history as the main page, its "Mostrar mais alertas" pages and
// the CSV export read it: one filter (search text and chat), one order
// (newest detected_at first, the larger id first within a second) and a
// keyset in that order. The tie on id makes the order total, so pages that
// follow one another never repeat or skip a row, however ids and detection
// times relate. Safe on any request thread; every call works on the
// connection it is given or opens its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <httplib.h>

namespace zf::dashboard {

// The search text `q` and chat filter `chat`, both trimmed; a chat that is
// not a whole number filters nothing.
struct HistoryFilter {
  std::string query;
  std::optional<std::int64_t> chat;
  bool empty() const { return query.empty() && !chat; }
};
HistoryFilter history_filter(std::string_view q, std::string_view chat);

// A place in the order: the rows after it are the older ones.
struct HistoryCursor {
  std::optional<std::string> detected_at;  // absent when the alert is gone; then only its id places it
  std::int64_t id = 0;
};
// Just after alert `id`: what the parameter "antes" names.
HistoryCursor cursor_after(SQLite::Database& db, std::int64_t id);

// Each row of the history in order, after `after` when given, at most
// `limit`: every column of occurrences and the chat's `username`.
void for_each_history_row(SQLite::Database& db, const HistoryFilter& filter, const std::optional<HistoryCursor>& after,
                          int limit, const std::function<void(SQLite::Statement&)>& row);

// How many alerts match: `total`, or more than `total` when `more`.
struct HistoryCount {
  std::int64_t total = 0;
  bool more = false;
};
// A search stops counting past this many: LIKE reads every row it counts,
// and a frequent word in a large history would cost each search page a
// pass over the whole table.
inline constexpr std::int64_t kSearchCountLimit = 10'000;
// A chat filter counts one index range; a search up to kSearchCountLimit.
HistoryCount history_count(SQLite::Database& db, const HistoryFilter& filter);
// "1 alerta encontrado", "3.000 alertas encontrados", "mais de 10.000
// alertas encontrados".
std::string history_count_text(const HistoryCount& count);

// One CSV field for a spreadsheet: a text that begins like a formula ("=",
// "+", "-", "@", tab, carriage return) gets a single quote in front; quoted
// by RFC 4180 when it holds ";", a double quote, CR or LF.
std::string csv_field(std::string_view text);
// The delivery result in words: "Entregue (Bot, Computador)", "Falhou"...
std::string delivery_result(std::string_view status, std::string_view delivery_details);

// GET /alertas/exportar: the matching history as a CSV download, streamed
// in batches read one keyset page at a time, so memory stays flat however
// large the history.
void export_history(const httplib::Request& req, httplib::Response& res);

}  // namespace zf::dashboard
