// The Bot API steps of the settings form: the token is proved with getMe and
// the chat that alerts go to is the last private chat in getUpdates.
#pragma once

#include <optional>
#include <string>

namespace zf::dashboard {

struct ConfigurationBot {
  bool failed = false;                 // a call failed, or a private chat lacked its id
  std::optional<std::string> chat_id;  // absent: no private chat wrote to the bot
};

ConfigurationBot configuration_bot_chat(const std::string& token);

}  // namespace zf::dashboard
