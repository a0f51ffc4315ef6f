// The account's dialogs as rows of the chats table.
#pragma once

#include <vector>

#include "storage/chats_store_monitor.h"
#include "telegram/telegram_client.h"

namespace zf::telegram {

// The groups ("grupo") and channels ("canal"), in order; chats with a person
// or a bot are left out.
std::vector<storage::ChatRecord> chat_records(const std::vector<Dialog>& dialogs);

}  // namespace zf::telegram
