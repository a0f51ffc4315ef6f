/*
 * Each fallback fills only an empty field, and the token is settled first because the chat's
 * fallback depends on it.
 */
#include "alerts/bot_target.h"

#include "platform/text.h"

namespace zf::alerts {

BotTarget bot_target(const storage::BotSettings& saved, std::string_view user_id,
                     const std::optional<std::string>& env_token) {
  BotTarget target{saved.token, saved.chat_id};
  // An unset variable counts as empty, so the token may stay empty and usable() is then false.
  if (target.token.empty()) target.token = platform::trim(env_token.value_or(""));
  if (target.chat_id.empty() && !target.token.empty()) target.chat_id = std::string(user_id);
  return target;
}

BotTarget current_bot_target(platform::Env& env) {
  return bot_target(storage::stored_bot(), storage::account_user_id(), env.get_env("ZELOR_BOT_TOKEN"));
}

}  // namespace zf::alerts
