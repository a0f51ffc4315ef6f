// The account-bound backup: the monitoring configuration (keywords, bot
// token and chat, chosen chats) as a signed JSON document that only the same
// Telegram account can restore. Keeps no state; callable from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/env.h"

namespace zf::backup {

// A refusal whose message is the Portuguese sentence shown to the user.
class BackupError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr int BACKUP_VERSION = 1;
// Largest upload the restore accepts, in bytes.
inline constexpr std::size_t MAX_BACKUP_BYTES = 2'000'000;

// The key every build shares to derive account keys: ZELOR_BACKUP_SECRET
// when set, else the built-in value (so documents of other builds verify).
std::string backup_secret(platform::Env& env);

// The document of the current configuration, made at env's time,
// pretty-printed UTF-8. Throws BackupError without a confirmed account.
std::string create_backup(platform::Env& env);
// Verifies `raw` and writes its settings and chat selection in one
// transaction. Throws BackupError with the reason; changes nothing then.
void restore_backup(platform::Env& env, std::string_view raw);

// The signed text: members sorted by name, no white space, non-ASCII as
// itself, control characters escaped.
std::string canonical_text(const nlohmann::json& payload);
// HMAC-SHA-256 over canonical_text, keyed with the account key of
// `identity`, as lower-case hex.
std::string signature(const nlohmann::json& payload, std::string_view identity, std::string_view secret);

}  // namespace zf::backup
