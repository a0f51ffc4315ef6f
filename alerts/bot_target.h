// Where bot alerts go, or whether they go at all: the saved bot, else the
// environment's token; its chat, else the account itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "storage/settings_store.h"

namespace zf::alerts {

struct BotTarget {
  std::string token;
  std::string chat_id;
  bool usable() const { return !token.empty() && !chat_id.empty(); }
};

// The saved token, else `env_token` trimmed; the saved chat, else `user_id`
// when a token exists.
BotTarget bot_target(const storage::BotSettings& saved, std::string_view user_id,
                     const std::optional<std::string>& env_token);

// The same over the store and ZELOR_BOT_TOKEN as they are now.
BotTarget current_bot_target(platform::Env& env);

}  // namespace zf::alerts
