// The part of the configuration that a backup carries and restores: the
// restorable settings (keywords, bot token, bot chat) and the chosen chats.
// Any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <optional>
#include <vector>

#include "storage/rules_store.h"

namespace zf::storage {

// Setting name and value, in the order they are read or written.
using SettingValues = std::vector<std::pair<std::string, std::string>>;

// Whether a backup carries the setting `key`.
bool is_restorable_key(std::string_view key);

struct BackupContent {
  SettingValues settings;                // the restorable settings stored, in the store's order
  std::vector<std::int64_t> chosen_chats;  // in the store's order
  std::string account_handle;           // as recorded with the account ("" without one)
  RuleForm rules;
  std::vector<MutedSender> muted;
};
// Read on one connection.
BackupContent read_backup_content();

// The rules a backup carries and restores.
struct BackupRules {
  RuleForm rules;
  std::vector<MutedSender> muted;
};
// In one transaction: every restorable setting of `settings` written (other
// names skipped), then exactly the chats of `chosen` chosen, then, when
// given, exactly `rules` (absent: the rules stay as they are). A failure
// leaves the store as it was.
void restore_configuration(const SettingValues& settings, const std::set<std::int64_t>& chosen,
                           const std::optional<BackupRules>& rules = std::nullopt);

}  // namespace zf::storage
