#include <set>

#include "dashboard/bot_setup.h"
#include "dashboard/http_util.h"
#include "dashboard/routes.h"
#include "dashboard/supervision.h"
#include "dashboard/telegram_links.h"
#include "storage/storage.h"
#include "platform/platform.h"

namespace zf::dashboard {

namespace {

std::optional<std::string> column_text(SQLite::Statement& row, int index) {
  auto column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Every chat_ids value as a whole number; a value that is not one fails
// the request before anything of the selection changes.
std::set<std::int64_t> chosen_chat_ids(const httplib::Request& req) {
  std::set<std::int64_t> ids;
  for (const std::string& value : form_values(req, "chat_ids")) {
    auto id = parse_whole_number(value);
    if (!id) throw std::invalid_argument("chat_ids");
    ids.insert(*id);
  }
  return ids;
}

// The selection is replaced in one transaction, so the monitor never sees
// an empty one in between.
void replace_selection(const std::set<std::int64_t>& ids) {
  storage::ClosingConnection db;
  db.exec("UPDATE chats SET selected=0");
  for (std::int64_t id : ids) {
    auto update = db.prepare("UPDATE chats SET selected=1 WHERE chat_id=?");
    update.bind(1, id);
    update.exec();
  }
}

void save_groups(const httplib::Request& req, httplib::Response& res) {
  std::string keyword = trim(form_value(req, "keyword"));
  if (!keyword.empty()) storage::set_setting("keyword", keyword);
  replace_selection(chosen_chat_ids(req));
  notice_redirect(res, "palavras", "Grupos monitorados atualizados.");
}

void deselect_groups(const httplib::Request&, httplib::Response& res) {
  storage::ClosingConnection db;
  db.exec("UPDATE chats SET selected=0");
  notice_redirect(res, "palavras", "Todos os grupos foram desmarcados.");
}

void clear_keywords(const httplib::Request&, httplib::Response& res) {
  storage::set_setting("keyword", "");
  notice_redirect(res, "palavras", "Todas as palavras monitoradas foram removidas.");
}

void save_configuration(const httplib::Request& req, httplib::Response& res) {
  std::string keyword = trim(form_value(req, "keyword"));
  std::string bot_token = trim(form_value(req, "bot_token"));
  if (keyword.empty()) return notice_redirect(res, "palavras", "Informe ao menos uma palavra.");
  storage::set_setting("keyword", keyword);
  if (has_form_field(req, "groups_included")) replace_selection(chosen_chat_ids(req));

  if (!bot_token.empty()) {
    ConfigurationBot bot = configuration_bot_chat(bot_token);
    if (bot.failed) return notice_redirect(res, "palavras", "Não foi possível conectar o bot. Confira o token.");
    if (!bot.chat_id)
      return notice_redirect(res, "palavras", "Envie /start ao bot e tente salvar o token novamente.");
    storage::set_setting("bot_token", bot_token);
    storage::set_setting("bot_chat_id", *bot.chat_id);
  }

  storage::set_setting("monitor_enabled", "1");
  start_monitor();
  notice_redirect(res, "palavras", "Configurações salvas. O monitor continua funcionando.");
}

void delete_alert(const httplib::Request& req, httplib::Response& res) {
  auto id = parse_whole_number(req.matches[1].str());
  if (id) {
    storage::ClosingConnection db;
    auto remove = db.prepare("DELETE FROM occurrences WHERE id=?");
    remove.bind(1, *id);
    remove.exec();
  }
  if (auto back = referer(req)) return redirect(res, header_url(*back));
  notice_redirect(res, "", "Alerta excluído.");
}

void clear_alerts(const httplib::Request&, httplib::Response& res) {
  std::int64_t total = 0;
  {
    storage::ClosingConnection db;
    auto count = db.prepare("SELECT COUNT(*) FROM occurrences");
    if (count.executeStep()) total = count.getColumn(0).getInt64();
    db.exec("DELETE FROM occurrences");
  }
  std::string count_text = std::to_string(total);
  storage::log_system_event("alertas", "Histórico limpo: " + count_text + " alerta(s) removido(s).");
  notice_redirect(res, "", "Lista limpa: " + count_text + " alerta(s) removido(s).");
}

void open_alert_in_telegram(const httplib::Request& req, httplib::Response& res) {
  auto id = parse_whole_number(req.matches[1].str());
  std::optional<std::int64_t> chat_id, message_id;
  std::optional<std::string> username;
  if (id) {
    storage::ClosingConnection db;
    auto row = db.prepare(
        "SELECT o.chat_id, o.message_id, c.username FROM occurrences o "
        "LEFT JOIN chats c ON c.chat_id = o.chat_id WHERE o.id=?");
    row.bind(1, *id);
    if (row.executeStep()) {
      chat_id = row.getColumn(0).getInt64();
      message_id = row.getColumn(1).getInt64();
      username = column_text(row, 2);
    }
  }
  if (!chat_id) return notice_redirect(res, "", "Alerta não encontrado.");
  if (!native_telegram_available())
    return notice_redirect(res, "", "Instale o Telegram para Mac para abrir a mensagem diretamente no aplicativo.");
  auto link = telegram_app_link(*chat_id, *message_id, username);
  if (!link) return notice_redirect(res, "", "Este grupo não oferece um link direto para a mensagem.");
  open_in_telegram_app(*link, platform::current_system(), platform::system_runner());
  notice_redirect(res, "", "Mensagem enviada para o aplicativo Telegram.");
}

void live_alerts(const httplib::Request& req, httplib::Response& res) {
  std::int64_t after = 0;
  if (auto value = parse_whole_number(req.get_param_value("after")); value && *value > 0) after = *value;
  std::string from = referer(req).value_or("");
  std::string query = trim(url_query_value(from, "q"));
  auto chat = parse_whole_number(trim(url_query_value(from, "chat")));

  // Both stored forms (ISO with offset, and the database's own UTC text)
  // are read as instants by julianday; text comparison would mix them up.
  std::string sql =
      "SELECT o.id, o.keyword, o.chat_name, o.author, o.message, o.message_link, o.chat_id, o.message_id, "
      "c.username FROM occurrences o LEFT JOIN chats c ON c.chat_id = o.chat_id "
      "WHERE o.id > ? AND julianday(COALESCE(NULLIF(o.message_date, ''), o.detected_at)) >= "
      "julianday('now', '-5 minutes')";
  if (!query.empty()) sql += " AND (o.message LIKE ? OR o.author LIKE ? OR o.keyword LIKE ?)";
  if (chat) sql += " AND o.chat_id = ?";
  sql += " ORDER BY o.id ASC LIMIT 20";

  nlohmann::ordered_json alerts = nlohmann::ordered_json::array();
  {
    storage::ClosingConnection db;
    auto rows = db.prepare(sql);
    int index = 1;
    rows.bind(index++, after);
    if (!query.empty()) {
      std::string pattern = "%" + query + "%";
      for (int i = 0; i < 3; ++i) rows.bind(index++, pattern);
    }
    if (chat) rows.bind(index++, *chat);
    while (rows.executeStep()) {
      auto text_or_null = [&](int column) -> nlohmann::ordered_json {
        auto value = column_text(rows, column);
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
      };
      std::string keyword = column_text(rows, 1).value_or("");
      auto link = column_text(rows, 5);
      if (!link || link->empty())
        link = fallback_message_link(rows.getColumn(6).getInt64(), rows.getColumn(7).getInt64(), column_text(rows, 8));
      alerts.push_back({{"id", rows.getColumn(0).getInt64()},
                        {"keyword", keyword.empty() ? "BUG" : keyword},
                        {"chat_name", text_or_null(2)},
                        {"author", text_or_null(3)},
                        {"message", text_or_null(4)},
                        {"message_link", link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json()}});
    }
  }
  json_answer(res, {{"alerts", alerts}});
}

}  // namespace

void register_scope_routes(Router& router) {
  router.post("/grupos", save_groups);
  router.post("/grupos/desmarcar", deselect_groups);
  router.post("/palavras/limpar", clear_keywords);
  router.post("/configuracoes", save_configuration);
  router.post("/alertas/(\\d+)/excluir", delete_alert);
  router.post("/alertas/limpar", clear_alerts);
  router.get("/alertas/(\\d+)/abrir-telegram", open_alert_in_telegram);
  router.get("/api/alertas", live_alerts);
}

}  // namespace zf::dashboard
