/*
 * Copies chats into the table, makes a first choice when there is none, and reads back the chosen
 * names and a chat's checkpoint.
 */
#include "storage/chats_store_monitor.h"

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf::storage {

void upsert_chats(const std::vector<ChatRecord>& chats, std::optional<std::int64_t> choose_when_none) {
  ClosingConnection conn;
  if (!chats.empty()) {
    // The conflict branch leaves `selected` out, so refreshing a known chat keeps its choice.
    auto upsert = conn.prepare(
        "INSERT INTO chats(chat_id,name,kind,username) VALUES(?,?,?,?) ON CONFLICT(chat_id) DO UPDATE SET "
        "name=excluded.name,kind=excluded.kind,username=excluded.username");
    for (const auto& chat : chats) {
      upsert.bind(1, static_cast<int64_t>(chat.chat_id));
      upsert.bind(2, chat.name);
      upsert.bind(3, chat.kind);
      if (chat.username && !chat.username->empty()) upsert.bind(4, *chat.username);
      else upsert.bind(4);
      upsert.exec();
      // A stepped statement must be reset before SQLite accepts new bindings for the next chat.
      upsert.reset();
      upsert.clearBindings();
    }
  }
  if (!choose_when_none) return;
  auto chosen = conn.prepare("SELECT COUNT(*) FROM chats WHERE selected=1");
  chosen.executeStep();
  // One chosen chat is enough to leave the choice alone. The count runs after the upserts, so a
  // chat inserted above can be chosen.
  if (chosen.getColumn(0).getInt64() != 0) return;
  auto choose = conn.prepare("UPDATE chats SET selected=1 WHERE chat_id=?");
  choose.bind(1, static_cast<int64_t>(*choose_when_none));
  choose.exec();
}

std::vector<std::string> chosen_chat_names() {
  ClosingConnection conn;
  std::vector<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM chats WHERE selected=1 ORDER BY name");
  while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
  return names;
}

// The checkpoint is a settings row keyed by chat, not a chats column.
std::string chat_checkpoint(std::int64_t chat_id) { return get_setting(storage::last_message_scan_at_key(chat_id)); }

}  // namespace zf::storage
