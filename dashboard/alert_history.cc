// The history's words for people: counts with thousands grouped, delivery
// results, and a CSV a spreadsheet opens safely. The export streams because
// a history of a million alerts is hundreds of megabytes: each chunk is one
// short read of the store, so no connection stays open while the browser
// is slow to take the answer.
#include "dashboard/alert_history.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "dashboard/http_util.h"
#include "dashboard/main_page_model.h"
#include "dashboard/telegram_links.h"
#include "monitor/alert.h"
#include "platform/text.h"
#include "storage/alert_store.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

// Rows per read of the export: each batch is one short store operation, and
// the batch's text is all the export holds at a time.
constexpr int kExportBatch = 1000;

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

std::string csv_line(const storage::HistoryRow& row) {
  std::optional<std::string> link = row.message_link;
  if (!link || link->empty()) link = fallback_message_link(row.chat_id, row.message_id, row.username);
  const std::string fields[] = {
      format_brazil_datetime(row.detected_at),
      row.chat_name,
      row.author,
      storage::keyword_or_default(row.keyword),
      row.message,
      link.value_or(""),
      delivery_result(row.delivery_status, row.delivery_details),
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
  return {platform::trim(q), platform::parse_whole_number(platform::trim(chat))};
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
  namespace stored = monitor::delivery_words;
  if (status == stored::kDelivered) {
    words = "Entregue";
  } else if (status == stored::kPartial) {
    words = "Entregue em parte";
  } else if (status == stored::kFailed) {
    words = "Falhou";
  } else if (status == stored::kPending) {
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
    std::optional<storage::HistoryCursor> after;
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
      for (const storage::HistoryRow& row : storage::history_rows(filter, progress->after, kExportBatch)) {
        chunk += csv_line(row);
        progress->after = storage::HistoryCursor{row.detected_at, row.id};
        ++rows;
      }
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
