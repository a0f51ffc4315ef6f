#include <regex>

#include "alerts/telegram_bot_api.h"
#include "dashboard/bot_setup.h"
#include "dashboard/http_util.h"
#include "dashboard/routes.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

constexpr const char* kStageGetMe = "validar token (getMe)";
constexpr const char* kStageGetUpdates = "identificar conversa (getUpdates)";
constexpr const char* kStageSend = "enviar confirmação (sendMessage)";
constexpr const char* kConfirmation = "Zelor Fenwa conectado com sucesso. Seus próximos alertas chegarão aqui.";
constexpr const char* kTestMessage = "Teste do Zelor Fenwa: as notificações no celular estão funcionando.";

// The chat id as decimal text; a missing id or another type throws the
// JSON library's own out_of_range or type_error.
std::string chat_id_text(const nlohmann::json& chat) {
  const nlohmann::json& id = chat.at("id");
  if (id.is_string()) return id.get<std::string>();
  return std::to_string(id.get<std::int64_t>());
}

// The chats of the updates' messages whose type is "private", in order.
std::vector<std::string> private_chats(const std::string& token) {
  nlohmann::json answer = bot_api::telegram_bot_call(token, "getUpdates");
  nlohmann::json updates = answer.contains("result") ? answer["result"] : nlohmann::json::array();
  std::vector<std::string> chats;
  for (const nlohmann::json& update : updates.get_ref<const nlohmann::json::array_t&>()) {
    if (!update.is_object() || !update.contains("message")) continue;
    const nlohmann::json& message = update["message"];
    if (!message.is_object() || !message.contains("chat")) continue;
    const nlohmann::json& chat = message["chat"];
    if (chat.is_object() && chat.contains("type") && chat["type"] == "private") chats.push_back(chat_id_text(chat));
  }
  return chats;
}

void send_text(const std::string& token, const std::string& chat_id, const char* text) {
  bot_api::telegram_bot_call(token, "sendMessage",
                             {{"chat_id", chat_id}, {"text", text}, {"disable_notification", "false"}});
}

void notice(httplib::Response& res, std::string_view text) { notice_redirect(res, "notificacoes", text); }

void save_bot(const httplib::Request& req, httplib::Response& res) {
  std::string token = bot_api::normalize_bot_token(form_value(req, "bot_token"));
  if (token.empty()) return notice(res, "Cole o token fornecido pelo BotFather.");
  static const std::regex shape("[0-9]+:[A-Za-z0-9_-]+");
  if (!std::regex_match(token, shape))
    return notice(res,
                  "Formato do token inválido. Cole somente o código completo do BotFather: números, dois-pontos e a "
                  "chave. Não cole URL, aspas ou o nome do bot.");

  const char* stage = kStageGetMe;
  try {
    nlohmann::json identity = bot_api::telegram_bot_call(token, "getMe");
    std::string chat_id = storage::get_setting("telegram_user_id");
    if (chat_id.empty()) {
      stage = kStageGetUpdates;
      auto chats = private_chats(token);
      if (chats.empty())
        return notice(res, "Abra o seu bot no Telegram, toque em Iniciar e depois clique novamente em Salvar bot.");
      chat_id = chats.back();
    }
    stage = kStageSend;
    send_text(token, chat_id, kConfirmation);

    std::string username;
    if (identity.contains("result") && identity["result"].is_object()) {
      const nlohmann::json& result = identity["result"];
      if (result.contains("username") && result["username"].is_string()) username = result["username"];
    }
    storage::set_setting("bot_token", token);
    storage::set_setting("bot_chat_id", chat_id);
    storage::set_setting("bot_username", username);
  } catch (const bot_api::NetworkFailure& failure) {
    return notice(res, bot_api::bot_failure_notice(stage, failure));
  } catch (const std::invalid_argument& failure) {
    return notice(res, bot_api::bot_failure_notice(stage, failure));
  } catch (const nlohmann::json::exception& failure) {
    return notice(res, bot_api::bot_failure_notice(stage, failure));
  }
  notice(res, "Bot salvo e confirmado. Enviamos uma mensagem de teste ao seu celular.");
}

void test_bot(const httplib::Request& req, httplib::Response& res) {
  bool wants_json = req.get_header_value("X-Requested-With") == "XMLHttpRequest";
  std::string token = storage::get_setting("bot_token");
  std::string chat_id = storage::get_setting("bot_chat_id");
  if (token.empty() || chat_id.empty()) {
    if (wants_json) return json_answer(res, {{"ok", false}, {"message", "Configure e salve o token primeiro."}}, 400);
    return notice(res, "Configure e salve o bot primeiro.");
  }
  bool ok = true;
  try {
    send_text(token, chat_id, kTestMessage);
  } catch (const bot_api::NetworkFailure&) {
    // Time-outs and broken connections are answered like refusals.
    ok = false;
  } catch (const std::invalid_argument&) {
    ok = false;
  }
  std::string message = ok ? "Mensagem de teste enviada ao celular."
                           : "O teste falhou. Abra o bot no Telegram, toque em Iniciar e salve o token novamente.";
  if (wants_json) return json_answer(res, {{"ok", ok}, {"message", message}}, ok ? 200 : 502);
  notice(res, message);
}

void delete_bot(const httplib::Request&, httplib::Response& res) {
  storage::set_setting("bot_token", "");
  storage::set_setting("bot_chat_id", "");
  storage::set_setting("bot_username", "");
  notice(res, "Token excluído. Agora você pode cadastrar outro token ou outro bot.");
}

}  // namespace

ConfigurationBot configuration_bot_chat(const std::string& token) {
  try {
    bot_api::telegram_bot_call(token, "getMe");
    auto chats = private_chats(token);
    if (chats.empty()) return {};
    return {.chat_id = chats.back()};
  } catch (const bot_api::NetworkFailure&) {
  } catch (const std::invalid_argument&) {
  } catch (const nlohmann::json::exception&) {
  }
  return {.failed = true};
}

void register_bot_routes(Router& router) {
  router.post("/notificacoes/salvar-bot", save_bot);
  router.post("/notificacoes/testar-bot", test_bot);
  router.post("/notificacoes/excluir-bot", delete_bot);
}

}  // namespace zf::dashboard
