// What the scope forms of the dashboard write, as one change: the keyword
// list, the chosen chats and, from the settings form, the bot and the wish
// to monitor. Written in one transaction, so a form is stored whole or not
// at all, and the monitor never reads half of it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "storage/settings_store.h"

namespace zf::storage {

struct ScopeChange {
  std::optional<std::string> keywords;                  // absent: the list stays
  std::optional<std::set<std::int64_t>> chosen_chats;   // absent: the selection stays
  std::optional<BotSettings> bot;                       // absent: the bot stays
  bool enable_monitoring = false;
};

void save_scope(const ScopeChange& change);

}  // namespace zf::storage
