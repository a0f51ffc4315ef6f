// The alert history as the main page, its "Mostrar mais alertas" pages and
// the CSV export show it; the store reads it (storage/alert_history_store).
// Safe on any request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "storage/alert_history_store.h"

namespace zf::dashboard {

using HistoryFilter = storage::HistoryFilter;
using HistoryCount = storage::HistoryCount;

// The search text `q` and chat filter `chat`, both trimmed; a chat that is
// not a whole number filters nothing.
HistoryFilter history_filter(std::string_view q, std::string_view chat);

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
