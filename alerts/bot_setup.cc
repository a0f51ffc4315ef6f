/*
 * Sets up a bot over the Bot API: checks a token's shape, asks for the bot's username, finds a
 * private chat and sends it fixed Portuguese texts. Each network step goes through
 * telegram_bot_call with the caller's Env, and nothing is caught here, so failures reach the
 * caller as exceptions. The chat id is text throughout, in the form last_private_chat returns and
 * both senders take.
 */
#include "alerts/bot_setup.h"

#include <cstdint>
#include <regex>

#include <nlohmann/json.hpp>

#include "alerts/telegram_bot_api.h"

namespace zf::alerts {

namespace {

constexpr const char* kConfirmation = "Zelor Fenwa conectado com sucesso. Seus próximos alertas chegarão aqui.";
constexpr const char* kTestMessage = "Teste do Zelor Fenwa: as notificações no celular estão funcionando.";

// The chat id as decimal text; a missing id or another type throws the
// JSON library's own out_of_range or type_error.
std::string chat_id_text(const nlohmann::json& chat) {
  const nlohmann::json& id = chat.at("id");
  if (id.is_string()) return id.get<std::string>();
  return std::to_string(id.get<std::int64_t>());
}

void send_text(platform::Env& env, std::string_view token, std::string_view chat_id, const char* text) {
  // The answer is dropped, so only an exception tells the caller that sending failed.
  alerts::telegram_bot_call(token, "sendMessage",
                             {{"chat_id", std::string(chat_id)}, {"text", text}, {"disable_notification", "false"}},
                             {.env = &env});
}

}  // namespace

bool has_token_shape(std::string_view token) {
  static const std::regex shape("[0-9]+:[A-Za-z0-9_-]+");
  // The whole token must match: "12:aB" passes, while "bot12:aB" or a trailing space fails.
  return std::regex_match(token.begin(), token.end(), shape);
}

BotIdentity verify_token(platform::Env& env, std::string_view token) {
  nlohmann::json answer = alerts::telegram_bot_call(token, "getMe", {}, {.env = &env});
  BotIdentity identity;
  if (answer.contains("result") && answer["result"].is_object()) {
    const nlohmann::json& result = answer["result"];
    // A missing or non-text username is no error; the identity keeps its default.
    if (result.contains("username") && result["username"].is_string()) identity.username = result["username"];
  }
  return identity;
}

std::optional<std::string> last_private_chat(platform::Env& env, std::string_view token) {
  nlohmann::json answer = alerts::telegram_bot_call(token, "getUpdates", {}, {.env = &env});
  // A missing result counts as no updates, but one that is not an array makes get_ref throw
  // type_error.
  nlohmann::json updates = answer.contains("result") ? answer["result"] : nlohmann::json::array();
  std::optional<std::string> last;
  for (const nlohmann::json& update : updates.get_ref<const nlohmann::json::array_t&>()) {
    if (!update.is_object() || !update.contains("message")) continue;
    const nlohmann::json& message = update["message"];
    if (!message.is_object() || !message.contains("chat")) continue;
    const nlohmann::json& chat = message["chat"];
    // No break here: each later private chat replaces the earlier one, so private 5, a group, then
    // private 9 gives "9".
    if (chat.is_object() && chat.contains("type") && chat["type"] == "private") last = chat_id_text(chat);
  }
  return last;
}

void send_confirmation(platform::Env& env, std::string_view token, std::string_view chat_id) {
  send_text(env, token, chat_id, kConfirmation);
}

void send_test_message(platform::Env& env, std::string_view token, std::string_view chat_id) {
  send_text(env, token, chat_id, kTestMessage);
}

}  // namespace zf::alerts
