/*
 * Connects, tests and removes the Telegram bot that delivers alerts, answering with notices on the
 * "notificacoes" page. Saving runs the token through shape check, identity check, chat lookup and
 * a confirmation message, and stores the bot only when all of them succeed. Testing and removal
 * work on the stored bot alone, so they need an earlier save to have any effect.
 */
#include "alerts/bot_setup.h"
#include "alerts/telegram_bot_api.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/routes.h"
#include "storage/settings_store.h"

namespace zf::dashboard {

namespace {

// The stage texts go into the failure notice, so the user learns which of the three calls broke.
constexpr const char* kStageGetMe = "validar token (getMe)";
constexpr const char* kStageGetUpdates = "identificar conversa (getUpdates)";
constexpr const char* kStageSend = "enviar confirmação (sendMessage)";

void notice(httplib::Response& res, std::string_view text) { notice_redirect(res, "notificacoes", text); }

void save_bot(const httplib::Request& req, httplib::Response& res) {
  std::string token = alerts::normalize_bot_token(form_value(req, "bot_token"));
  if (token.empty()) return notice(res, "Cole o token fornecido pelo BotFather.");
  if (!alerts::has_token_shape(token))
    return notice(res,
                  "Formato do token inválido. Cole somente o código completo do BotFather: números, dois-pontos e a "
                  "chave. Não cole URL, aspas ou o nome do bot.");

  // Moved forward just before each later call; the catch blocks lie outside the calls and could
  // not otherwise tell which one threw.
  const char* stage = kStageGetMe;
  try {
    alerts::BotIdentity identity = alerts::verify_token(process_env(), token);
    // The account's own id is preferred as the destination. Only when it is empty is the bot asked
    // who wrote to it, which needs the user to have opened the bot first.
    std::string chat_id = storage::account_user_id();
    if (chat_id.empty()) {
      stage = kStageGetUpdates;
      auto chat = alerts::last_private_chat(process_env(), token);
      if (!chat)
        return notice(res, "Abra o seu bot no Telegram, toque em Iniciar e depois clique novamente em Salvar bot.");
      chat_id = *chat;
    }
    stage = kStageSend;
    alerts::send_confirmation(process_env(), token, chat_id);
    // Written last: a call that throws, or a missing chat, returns earlier and leaves the
    // previously stored bot as it was.
    storage::save_bot({.token = token, .chat_id = chat_id, .username = identity.username});
  } catch (const alerts::NetworkFailure& failure) {
    return notice(res, alerts::bot_failure_notice(process_env(), stage, failure));
  } catch (const std::invalid_argument& failure) {
    return notice(res, alerts::bot_failure_notice(process_env(), stage, failure));
  } catch (const nlohmann::json::exception& failure) {
    return notice(res, alerts::bot_failure_notice(process_env(), stage, failure));
  }
  notice(res, "Bot salvo e confirmado. Enviamos uma mensagem de teste ao seu celular.");
}

void test_bot(const httplib::Request& req, httplib::Response& res) {
  // The page's script sends this header and gets JSON with a status code; a plain form post gets a
  // redirect with a notice.
  bool wants_json = req.get_header_value("X-Requested-With") == "XMLHttpRequest";
  storage::BotSettings bot = storage::stored_bot();
  if (!bot.saved()) {
    if (wants_json) return json_answer(res, {{"ok", false}, {"message", "Configure e salve o token primeiro."}}, 400);
    return notice(res, "Configure e salve o bot primeiro.");
  }
  bool ok = true;
  try {
    alerts::send_test_message(process_env(), bot.token, bot.chat_id);
  } catch (const alerts::NetworkFailure&) {
    // Time-outs and broken connections are answered like refusals.
    ok = false;
  } catch (const std::invalid_argument&) {
    ok = false;
  }
  std::string message = ok ? "Mensagem de teste enviada ao celular."
                           : "O teste falhou. Abra o bot no Telegram, toque em Iniciar e salve o token novamente.";
  // A failed delivery is 502, since the refusal lies beyond this server, while a bot not yet saved
  // is the caller's 400 above.
  if (wants_json) return json_answer(res, {{"ok", ok}, {"message", message}}, ok ? 200 : 502);
  notice(res, message);
}

void delete_bot(const httplib::Request&, httplib::Response& res) {
  storage::clear_bot();
  notice(res, "Token excluído. Agora você pode cadastrar outro token ou outro bot.");
}

}  // namespace

void register_bot_routes(Router& router) {
  router.post("/notificacoes/salvar-bot", save_bot);
  router.post("/notificacoes/testar-bot", test_bot);
  router.post("/notificacoes/excluir-bot", delete_bot);
}

}  // namespace zf::dashboard
