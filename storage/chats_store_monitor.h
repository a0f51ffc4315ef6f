// The chats table as the monitor and the login write it: the account's
// groups and channels copied in, the configured chat chosen when none is,
// and what the monitor reads back of the choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zf::storage {

struct ChatRecord {
  std::int64_t chat_id = 0;
  std::string name;
  std::string kind;                     // "grupo" or "canal"
  std::optional<std::string> username;  // without "@"; empty counts as none
};

// In one transaction: every chat inserted or its name, kind and username
// updated (the choice left as it is), then `choose_when_none` chosen when no
// chat is. A username that is absent or empty is stored as NULL.
void upsert_chats(const std::vector<ChatRecord>& chats, std::optional<std::int64_t> choose_when_none = std::nullopt);

// The names of the chosen chats, sorted.
std::vector<std::string> chosen_chat_names();

// The chat's catch-up checkpoint as stored ("" when it has none).
std::string chat_checkpoint(std::int64_t chat_id);

}  // namespace zf::storage
