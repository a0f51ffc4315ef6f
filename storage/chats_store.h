// The choice of chats to monitor, as the dashboard and a restored backup
// write it. The monitor reads `selected` for every message, so a new choice
// is written in one transaction: it sees the old one or the new one, never
// an empty one in between. Any thread.
#pragma once

#include <cstdint>
#include <set>

namespace zf::storage {

class ClosingConnection;

// Exactly the chats of `ids` chosen, every other one not; ids that name no
// known chat change nothing. One transaction.
void replace_chosen_chats(const std::set<std::int64_t>& ids);
// The same inside the caller's block, which commits or rolls it back.
void replace_chosen_chats(ClosingConnection& conn, const std::set<std::int64_t>& ids);

// No chat chosen.
void deselect_all_chats();

}  // namespace zf::storage
