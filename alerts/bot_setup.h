// The Bot API steps that connect the user's own bot, shared by the two forms
// that save one: the token proved with getMe (which also names the bot), the
// chat that alerts go to found among the bot's private chats, and the
// messages sent to that chat. Each step throws the failure kinds of
// telegram_bot_api.h; each form decides which of them it reports and how.
// Every call goes out on the caller's Env (see CallOptions).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zf::platform {
class Env;
}

namespace zf::alerts {

// A whole token as BotFather gives it: digits, ":" and the key.
bool has_token_shape(std::string_view token);

// The bot as getMe describes it.
struct BotIdentity {
  std::string username;  // without "@"; "" when getMe names none
};
// Calls getMe.
BotIdentity verify_token(platform::Env& env, std::string_view token);

// The chat of the last update whose message came from a private chat, as
// decimal text; absent when no such update is pending. Calls getUpdates
// without parameters, so nothing is confirmed on Telegram's side. A private
// chat without a whole-number id throws nlohmann::json's own errors.
std::optional<std::string> last_private_chat(platform::Env& env, std::string_view token);

// The message that proves a newly saved bot reaches the user.
void send_confirmation(platform::Env& env, std::string_view token, std::string_view chat_id);
// The message of the test button.
void send_test_message(platform::Env& env, std::string_view token, std::string_view chat_id);

}  // namespace zf::alerts
