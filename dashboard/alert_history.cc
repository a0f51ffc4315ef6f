#include "dashboard/alert_history.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "dashboard/http_util.h"
#include "dashboard/main_page.h"
#include "dashboard/telegram_links.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

// Rows per read of the export: each batch is one short store operation, and
// the batch's text is all the export holds at a time.
constexpr int kExportBatch = 1000;

std::string column_text(SQLite::Statement& row, const char* name) {
  const SQLite::Column column = row.getColumn(name);
  return column.isNull() ? std::string() : column.getString();
}

std::optional<std::string> column_value(SQLite::Statement& row, const char* name) {
  const SQLite::Column column = row.getColumn(name);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// "3.000": Brazilian Portuguese groups thousands with a dot.
std::string grouped(std::int64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string csv_line(SQLite::Statement& row) {
  std::optional<std::string> link = column_value(row, "message_link");
  if (!link || link->empty())
    link = fallback_message_link(row.getColumn("chat_id").getInt64(), row.getColumn("message_id").getInt64(),
                                 column_value(row, "username"));
  const std::string keyword = column_text(row, "keyword");
  const std::string fields[] = {
      format_brazil_datetime(column_text(row, "detected_at")),
      column_text(row, "chat_name"),
      column_text(row, "author"),
      keyword.empty() ? "BUG" : keyword,
      column_text(row, "message"),
      link.value_or(""),
      delivery_result(column_text(row, "delivery_status"), column_text(row, "delivery_details")),
  };
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += ';';
    line += csv_field(field);
  }
  return line + "\r\n";
}

}  // namespace

HistoryFilter history_filter(std::string_view q, std::string_view chat) {
  return {trim(q), parse_whole_number(trim(chat))};
}

HistoryCursor cursor_after(SQLite::Database& db, std::int64_t id) {
  SQLite::Statement stmt(db, "SELECT detected_at FROM occurrences WHERE id = ?");
  stmt.bind(1, id);
  HistoryCursor cursor{std::nullopt, id};
  if (stmt.executeStep()) cursor.detected_at = stmt.getColumn(0).getString();
  return cursor;
}

void for_each_history_row(SQLite::Database& db, const HistoryFilter& filter, const std::optional<HistoryCursor>& after,
                          int limit, const std::function<void(SQLite::Statement&)>& row) {
  std::string sql =
      "SELECT o.*, c.username AS username FROM occurrences o LEFT JOIN chats c ON c.chat_id = o.chat_id";
  std::vector<std::string> conditions;
  if (!filter.query.empty()) conditions.push_back("(o.message LIKE ?1 OR o.author LIKE ?1 OR o.keyword LIKE ?1)");
  if (filter.chat) conditions.push_back("o.chat_id = ?2");
  // The first term bounds the index range; the second is the keyset proper.
  if (after && after->detected_at) conditions.push_back("o.detected_at <= ?3 AND (o.detected_at < ?3 OR o.id < ?4)");
  if (after && !after->detected_at) conditions.push_back("o.id < ?4");
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  sql += " ORDER BY o.detected_at DESC, o.id DESC LIMIT " + std::to_string(limit);

  SQLite::Statement stmt(db, sql);
  if (!filter.query.empty()) stmt.bind(1, "%" + filter.query + "%");
  if (filter.chat) stmt.bind(2, *filter.chat);
  if (after && after->detected_at) stmt.bind(3, *after->detected_at);
  if (after) stmt.bind(4, after->id);
  while (stmt.executeStep()) row(stmt);
}

HistoryCount history_count(SQLite::Database& db, const HistoryFilter& filter) {
  std::string sql = "SELECT 1 FROM occurrences";
  if (!filter.query.empty()) sql += " WHERE (message LIKE ?1 OR author LIKE ?1 OR keyword LIKE ?1)";
  if (filter.chat) sql += filter.query.empty() ? " WHERE chat_id = ?2" : " AND chat_id = ?2";
  if (!filter.query.empty()) sql += " LIMIT " + std::to_string(kSearchCountLimit + 1);
  SQLite::Statement stmt(db, "SELECT COUNT(*) FROM (" + sql + ")");
  if (!filter.query.empty()) stmt.bind(1, "%" + filter.query + "%");
  if (filter.chat) stmt.bind(2, *filter.chat);
  stmt.executeStep();
  const std::int64_t total = stmt.getColumn(0).getInt64();
  if (!filter.query.empty() && total > kSearchCountLimit) return {kSearchCountLimit, true};
  return {total, false};
}

std::string history_count_text(const HistoryCount& count) {
  return (count.more ? "mais de " : "") + grouped(count.total) +
         (count.total == 1 && !count.more ? " alerta encontrado" : " alertas encontrados");
}

std::string csv_field(std::string_view text) {
  std::string value;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) value = "'";
  value += text;
  if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string delivery_result(std::string_view status, std::string_view delivery_details) {
  std::string words;
  if (status == "delivered") {
    words = "Entregue";
  } else if (status == "partial") {
    words = "Entregue em parte";
  } else if (status == "failed") {
    words = "Falhou";
  } else if (status == "pending") {
    words = "Pendente";
  } else {
    words = status;
  }
  const std::string channels = delivery_channels(delivery_details);
  return channels.empty() ? words : words + " (" + channels + ")";
}

void export_history(const httplib::Request& req, httplib::Response& res) {
  const HistoryFilter filter = history_filter(req.get_param_value("q"), req.get_param_value("chat"));
  res.set_header("Content-Disposition", "attachment; filename=\"zelor-fenwa-alertas-" + local_date() + ".csv\"");

  struct Progress {
    bool started = false;
    std::optional<HistoryCursor> after;
  };
  auto progress = std::make_shared<Progress>();
  res.set_chunked_content_provider("text/csv; charset=utf-8", [filter, progress](std::size_t, httplib::DataSink& sink) {
    std::string chunk;
    if (!progress->started) {
      // The byte-order mark tells a spreadsheet the file is UTF-8.
      chunk = "\xEF\xBB\xBF" "Data;Grupo;Autor;Palavra;Mensagem;Link;Entrega\r\n";
      progress->started = true;
    }
    int rows = 0;
    try {
      storage::ClosingConnection conn;
      for_each_history_row(conn.db(), filter, progress->after, kExportBatch, [&](SQLite::Statement& row) {
        chunk += csv_line(row);
        progress->after = HistoryCursor{row.getColumn("detected_at").getString(), row.getColumn("id").getInt64()};
        ++rows;
      });
    } catch (const std::exception&) {
      // The answer has begun, so no error status can follow: the stream
      // ends without its last chunk and the browser reports the download
      // as failed instead of keeping a short file.
      std::fprintf(stderr, "dashboard: erro interno em GET /alertas/exportar\n");
      return false;
    }
    if (!sink.write(chunk.data(), chunk.size())) return false;
    if (rows < kExportBatch) sink.done();
    return true;
  });
}

}  // namespace zf::dashboard
