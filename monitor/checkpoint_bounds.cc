// Holds are kept per chat in a multiset of dates, so the oldest is one
// lookup and two messages of the same second hold independently. advance
// writes outside the lock and then looks again: a hold of an earlier date
// taken while the store was being written is written over at once, so the
// stored value never stays past a message held before advance returned.
#include "monitor/checkpoint_bounds.h"

#include <algorithm>

namespace zf::monitor {

std::uint64_t CheckpointBounds::hold(std::int64_t chat_id, double date) {
  std::lock_guard lock(mutex_);
  std::uint64_t ticket = next_++;
  tickets_.emplace(ticket, std::make_pair(chat_id, date));
  held_[chat_id].insert(date);
  return ticket;
}

void CheckpointBounds::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return;
  auto [chat_id, date] = it->second;
  tickets_.erase(it);
  auto chat = held_.find(chat_id);
  chat->second.erase(chat->second.find(date));
  if (chat->second.empty()) held_.erase(chat);
}

std::optional<double> CheckpointBounds::oldest(std::int64_t chat_id) const {
  std::lock_guard lock(mutex_);
  auto chat = held_.find(chat_id);
  if (chat == held_.end()) return std::nullopt;
  return *chat->second.begin();
}

void CheckpointBounds::advance(std::int64_t chat_id, double wanted) {
  double value = std::min(wanted, oldest(chat_id).value_or(wanted));
  // Written outside the lock: a store that waits must not stall the arrivals.
  for (;;) {
    write_(chat_id, value);
    auto now_oldest = oldest(chat_id);
    if (!now_oldest || *now_oldest >= value) return;
    value = *now_oldest;
  }
}

}  // namespace zf::monitor
