/*
 * Handles the choice of what is monitored, the list of alerts found, and the polling that keeps
 * that list live. Form handlers first read a whole form into a FormResult, then pass one
 * ScopeChange to storage::save_scope, so a refused form writes nothing. The settings form also
 * asks Telegram about the bot before saving, and starts the monitor only after the save. Alert
 * handlers take the id from the route and answer with a redirect or, for polling, JSON.
 */
#include "alerts/bot_setup.h"
#include "alerts/telegram_bot_api.h"
#include "dashboard/form_check.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/routes.h"
#include "dashboard/supervision.h"
#include "dashboard/telegram_links.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "storage/chats_store.h"
#include "storage/alert_store.h"
#include "storage/scope_store.h"
#include "storage/settings_store.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

// The bot of the settings form: proved with getMe, sent to the last private
// chat that wrote to it. Absent chat: none did.
struct ConfigurationBot {
  bool failed = false;  // a call failed, or a private chat lacked its id
  std::optional<std::string> chat_id;
  std::string username;
};

// Turns the three kinds of failure into the failed flag, so the caller can still save the rest of
// the form. verify_token comes first: when it throws, the chat is never looked up.
ConfigurationBot configuration_bot(const std::string& token) {
  try {
    alerts::BotIdentity identity = alerts::verify_token(process_env(), token);
    return {.chat_id = alerts::last_private_chat(process_env(), token), .username = identity.username};
  } catch (const alerts::NetworkFailure&) {
  } catch (const std::invalid_argument&) {
  } catch (const nlohmann::json::exception&) {
  }
  return {.failed = true};
}

// The groups form: the keyword list when one is typed, and the selection.
FormResult<storage::ScopeChange> groups_form(const httplib::Request& req) {
  // Each field is checked before the next is read, so the user sees the first problem only. The
  // values are moved into the change once no check can refuse any more.
  auto keyword = keyword_field(req, "keyword");
  if (!keyword.ok()) return FormRefusal{keyword.notice()};
  if (auto refusal = keywords_refusal(keyword.value())) return FormRefusal{*refusal};
  auto chats = chat_id_field(req, "chat_ids");
  if (!chats.ok()) return FormRefusal{chats.notice()};
  storage::ScopeChange change{.chosen_chats = std::move(chats.value())};
  // A blank keyword field leaves change.keywords unset, so posting the groups alone does not ask
  // for the list to be replaced.
  if (!keyword.value().empty()) change.keywords = std::move(keyword.value());
  return change;
}

void save_groups(const httplib::Request& req, httplib::Response& res) {
  auto form = groups_form(req);
  if (!form.ok()) return notice_redirect(res, "palavras", form.notice());
  storage::save_scope(form.value());
  notice_redirect(res, "palavras", "Grupos monitorados atualizados.");
}

void deselect_groups(const httplib::Request&, httplib::Response& res) {
  storage::deselect_all_chats();
  notice_redirect(res, "palavras", "Todos os grupos foram desmarcados.");
}

void clear_keywords(const httplib::Request&, httplib::Response& res) {
  // Emptying the list has its own route because the forms cannot do it: a blank field means no
  // change in the groups form and a refusal in the settings form.
  storage::set_keywords("");
  notice_redirect(res, "palavras", "Todas as palavras monitoradas foram removidas.");
}

// The settings form: a keyword list is required; the selection only when
// the form carried the group list.
struct ConfigurationForm {
  storage::ScopeChange scope;
  std::string bot_token;
};

// Unlike groups_form, a blank keyword list is refused. The bot token is only trimmed here; whether
// it works is found out in save_configuration.
FormResult<ConfigurationForm> configuration_form(const httplib::Request& req) {
  auto keyword = keyword_field(req, "keyword");
  if (!keyword.ok()) return FormRefusal{keyword.notice()};
  if (keyword.value().empty()) return FormRefusal{"Informe ao menos uma palavra."};
  if (auto refusal = keywords_refusal(keyword.value())) return FormRefusal{*refusal};
  ConfigurationForm form{.scope = {.keywords = std::move(keyword.value())},
                         .bot_token = platform::trim(form_value(req, "bot_token"))};
  // Browsers send nothing for unticked boxes, so a list with no ticks looks the same as a page
  // without the list. This marker tells them apart: without it, saving from a page that shows no
  // groups would clear the selection.
  if (has_form_field(req, "groups_included")) {
    auto chats = chat_id_field(req, "chat_ids");
    if (!chats.ok()) return FormRefusal{chats.notice()};
    form.scope.chosen_chats = std::move(chats.value());
  }
  return form;
}

// The bot is asked before anything is written, and the form is then written
// in one transaction: a refused bot still leaves the keyword list and the
// selection saved, but neither the bot nor the wish to monitor.
void save_configuration(const httplib::Request& req, httplib::Response& res) {
  auto form = configuration_form(req);
  if (!form.ok()) return notice_redirect(res, "palavras", form.notice());
  // A reference into the form, so the bot and the monitoring flag set below join the keywords and
  // chats in a single save.
  storage::ScopeChange& change = form.value().scope;
  const std::string& bot_token = form.value().bot_token;

  // Empty means no refusal. It points only at string literals, so the view stays valid until the
  // redirect.
  std::string_view refusal;
  if (!bot_token.empty()) {
    ConfigurationBot bot = configuration_bot(bot_token);
    // A failed call is tested before the absent chat, because a failed result also has no chat_id
    // and would otherwise ask the user to send /start for a bad token.
    if (bot.failed) refusal = "Não foi possível conectar o bot. Confira o token.";
    else if (!bot.chat_id) refusal = "Envie /start ao bot e tente salvar o token novamente.";
    // The username too: the page names the bot from it, and a token of
    // another bot must not keep the old bot's name.
    else change.bot = storage::BotSettings{.token = bot_token, .chat_id = *bot.chat_id, .username = bot.username};
  }
  // A blank token counts as success: the bot is left out of the change and monitoring is still
  // enabled.
  change.enable_monitoring = refusal.empty();
  storage::save_scope(change);
  // Must follow the save, since the keywords and groups are kept even when the bot is refused;
  // returning here skips start_monitor.
  if (!refusal.empty()) return notice_redirect(res, "palavras", refusal);

  start_monitor();
  notice_redirect(res, "palavras", "Configurações salvas. O monitor continua funcionando.");
}

void delete_alert(const httplib::Request& req, httplib::Response& res) {
  // An unreadable id deletes nothing, yet the answer is the same redirect as for a deletion.
  if (auto id = platform::parse_whole_number(req.matches[1].str())) storage::delete_occurrence(*id);
  // Returning to the page the user came from keeps its search and chat filter; the notice is used
  // only when the browser sent no referer.
  if (auto back = referer(req)) return redirect(res, header_url(*back));
  notice_redirect(res, "", "Alerta excluído.");
}

void clear_alerts(const httplib::Request&, httplib::Response& res) {
  // Deletes and counts in one call, so the log entry and the notice report the same number.
  std::string count_text = std::to_string(storage::delete_all_occurrences());
  storage::log_system_event("alertas", "Histórico limpo: " + count_text + " alerta(s) removido(s).");
  notice_redirect(res, "", "Lista limpa: " + count_text + " alerta(s) removido(s).");
}

void open_alert_in_telegram(const httplib::Request& req, httplib::Response& res) {
  auto id = platform::parse_whole_number(req.matches[1].str());
  // An id that cannot be parsed and an alert that does not exist both leave target empty and get
  // one notice.
  auto target = id ? storage::occurrence_link_target(*id) : std::nullopt;
  if (!target) return notice_redirect(res, "", "Alerta não encontrado.");
  if (!native_telegram_available())
    return notice_redirect(res, "", "Instale o Telegram para Mac para abrir a mensagem diretamente no aplicativo.");
  // Not every chat has a link the app can open, so this is checked before the app is started.
  auto link = telegram_app_link(target->chat_id, target->message_id, target->username);
  if (!link) return notice_redirect(res, "", "Este grupo não oferece um link direto para a mensagem.");
  open_in_telegram_app(*link, platform::current_system(), platform::system_runner());
  notice_redirect(res, "", "Mensagem enviada para o aplicativo Telegram.");
}

void live_alerts(const httplib::Request& req, httplib::Response& res) {
  // A missing, unreadable, zero or negative "after" becomes 0, so a first poll needs no parameter.
  std::int64_t after = 0;
  if (auto value = platform::parse_whole_number(req.get_param_value("after")); value && *value > 0) after = *value;
  // The poll carries only "after"; the filters come from the address of the page that polls. On a
  // page opened with q=casa, new alerts are therefore filtered by "casa" too. Without a referer,
  // no filter applies.
  std::string from = referer(req).value_or("");
  std::string query = platform::trim(url_query_value(from, "q"));
  auto chat = platform::parse_whole_number(url_query_value(from, "chat"));

  // An absent text becomes JSON null instead of an empty string, so the page can tell a missing
  // value from a blank one.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json alerts = nlohmann::ordered_json::array();
  for (const storage::RecentAlert& alert : storage::recent_alerts(after, query, chat, 20)) {
    auto link = shown_message_link(alert.message_link, alert.chat_id, alert.message_id, alert.username);
    alerts.push_back({{"id", alert.id},
                      {"keyword", storage::keyword_or_default(alert.keyword)},
                      {"chat_name", text_or_null(alert.chat_name)},
                      {"author", text_or_null(alert.author)},
                      {"message", text_or_null(alert.message)},
                      {"message_link", text_or_null(link)}});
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
