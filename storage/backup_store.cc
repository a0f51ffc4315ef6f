#include "storage/backup_store.h"

#include "storage/chats_store.h"
#include "storage/rules_store.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

constexpr std::string_view kRestorable[] = {storage::kKeyword, storage::kBotToken, storage::kBotChatId};

}  // namespace

bool is_restorable_key(std::string_view key) {
  for (std::string_view name : kRestorable)
    if (key == name) return true;
  return false;
}

BackupContent read_backup_content() {
  BackupContent content;
  ClosingConnection conn;
  auto rows = conn.prepare("SELECT key,value FROM settings");
  while (rows.executeStep()) {
    std::string key = rows.getColumn(0).getString();
    std::string value = rows.getColumn(1).getString();
    if (is_restorable_key(key)) content.settings.emplace_back(std::move(key), std::move(value));
    else if (key == storage::kTelegramUsername) content.account_handle = std::move(value);
  }
  auto selected = conn.prepare("SELECT chat_id FROM chats WHERE selected=1");
  while (selected.executeStep()) content.chosen_chats.push_back(selected.getColumn(0).getInt64());
  content.rules = stored_rule_form(conn);
  content.muted = muted_senders(conn);
  return content;
}

void restore_configuration(const SettingValues& values, const std::set<std::int64_t>& chosen,
                           const std::optional<BackupRules>& rules) {
  ClosingConnection conn;
  for (const auto& [key, value] : values) {
    if (!is_restorable_key(key)) continue;
    auto upsert = conn.prepare(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    upsert.bind(1, key);
    upsert.bind(2, value);
    upsert.exec();
  }
  replace_chosen_chats(conn, chosen);
  if (!rules) return;
  save_rule_form(conn, rules->rules);
  replace_muted_senders(conn, rules->muted);
}

}  // namespace zf::storage
