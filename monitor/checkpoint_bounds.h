// How far each chat's checkpoint may move. A checkpoint says "every message
// of this chat dated before it is handled", so it never passes a message
// that was received (or is about to be caught up) and is not yet handled:
// such a message is held here from its arrival until its handling ends.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zf::monitor {

class CheckpointBounds {
 public:
  using Writer = std::function<void(std::int64_t chat_id, double checkpoint)>;
  explicit CheckpointBounds(Writer write) : write_(std::move(write)) {}

  // Holds the chat's checkpoint at or before `date` until released.
  std::uint64_t hold(std::int64_t chat_id, double date);
  // Idempotent.
  void release(std::uint64_t ticket);

  // The oldest date held for the chat.
  std::optional<double> oldest(std::int64_t chat_id) const;

  // Writes the chat's checkpoint as `wanted`, or as the oldest date held when
  // that is earlier. A hold of an earlier date taken while writing is written
  // over at once.
  void advance(std::int64_t chat_id, double wanted);

 private:
  Writer write_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::pair<std::int64_t, double>> tickets_;
  std::map<std::int64_t, std::multiset<double>> held_;
};

}  // namespace zf::monitor
