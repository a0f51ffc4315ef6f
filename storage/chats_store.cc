#include "storage/chats_store.h"

#include "storage/rules_store.h"
#include "storage/storage.h"

namespace zf::storage {

void replace_chosen_chats(const std::set<std::int64_t>& ids) {
  ClosingConnection conn;
  replace_chosen_chats(conn, ids);
}

void replace_chosen_chats(ClosingConnection& conn, const std::set<std::int64_t>& ids) {
  conn.exec("UPDATE chats SET selected=0");
  for (std::int64_t id : ids) {
    auto select = conn.prepare("UPDATE chats SET selected=1 WHERE chat_id=?");
    select.bind(1, static_cast<int64_t>(id));
    select.exec();
  }
  drop_unchosen_keyword_chats(conn);
}

void deselect_all_chats() {
  ClosingConnection conn;
  conn.exec("UPDATE chats SET selected=0");
  drop_unchosen_keyword_chats(conn);
}

}  // namespace zf::storage
