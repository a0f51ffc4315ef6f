/*
 * Writes each part present in a change through one connection, so the first upsert opens the
 * transaction and the connection's destructor commits it, or rolls back if a statement throws.
 */
#include "storage/scope_store.h"

#include <string_view>

#include "storage/chats_store.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

// Works on the caller's connection, since set_setting opens its own and would commit apart from
// the rest.
void put(ClosingConnection& conn, std::string_view key, std::string_view value) {
  auto stmt =
      conn.prepare("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  stmt.bind(1, std::string(key));
  stmt.bind(2, std::string(value));
  stmt.exec();
}

}  // namespace

void save_scope(const ScopeChange& change) {
  ClosingConnection conn;
  // Tests presence, not content: an empty list is still stored as "".
  if (change.keywords) put(conn, kKeyword, *change.keywords);
  if (change.chosen_chats) replace_chosen_chats(conn, *change.chosen_chats);
  if (change.bot) {
    put(conn, kBotToken, change.bot->token);
    put(conn, kBotChatId, change.bot->chat_id);
    put(conn, kBotUsername, change.bot->username);
  }
  // False leaves the stored value alone; it never switches monitoring off.
  if (change.enable_monitoring) put(conn, kMonitorEnabled, "1");
}

}  // namespace zf::storage
