/*
 * Turns dialogs into chat rows, skipping users; whatever is neither a user nor a group is recorded
 * as "canal".
 */
#include "telegram/chat_records.h"

namespace zf::telegram {

std::vector<storage::ChatRecord> chat_records(const std::vector<Dialog>& dialogs) {
  std::vector<storage::ChatRecord> records;
  for (const auto& dialog : dialogs)
    if (!dialog.is_user())
      records.push_back({dialog.id, dialog.title, dialog.is_group() ? "grupo" : "canal", dialog.username});
  return records;
}

}  // namespace zf::telegram
