// The desktop notification queue in the shared database (its switches are
// settings: settings_store.h). The monitor queues, the tray takes; each operation is its
// own connection and transaction, so the two processes never see half of
// one. Any thread; database failures (SQLite::Exception) reach the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zf::storage {

struct QueuedNotification {
  std::string id;  // 32 lower-case hex digits of a random UUID
  std::string title;
  std::string body;
  double created_at = 0;  // seconds since the epoch
};

// Deletes the rows made before `drop_before`, then queues `row`, in one
// transaction.
void enqueue_notification(const QueuedNotification& row, double drop_before);

// Every queued row, oldest first (ties in queueing order), and an empty
// queue after. The write lock is taken before the read, so of two takers at
// once the second waits and then finds nothing: each row reaches one taker.
std::vector<QueuedNotification> take_all_notifications();

}  // namespace zf::storage
