// The queue is short-lived by design: the queueing transaction also deletes
// what can no longer be shown, so a queue that no tray drains holds about a
// minute of rows at most. Taking reads and empties the whole table under one
// immediate transaction, which is what makes a row reach one taker only; the
// age rule itself is the caller's.
#include "storage/notifications_store.h"

#include "storage/storage.h"

namespace zf::storage {

void enqueue_notification(const QueuedNotification& row, double drop_before) {
  ClosingConnection connection = connect();
  SQLite::Statement stale = connection.prepare("DELETE FROM native_notifications WHERE created_at < ?");
  stale.bind(1, drop_before);
  stale.exec();
  SQLite::Statement insert =
      connection.prepare("INSERT INTO native_notifications(id, title, body, created_at) VALUES(?, ?, ?, ?)");
  insert.bind(1, row.id);
  insert.bind(2, row.title);
  insert.bind(3, row.body);
  insert.bind(4, row.created_at);
  insert.exec();
}

std::vector<QueuedNotification> take_all_notifications() {
  std::vector<QueuedNotification> taken;
  ClosingConnection connection = connect();
  // The write lock comes first: a second taker waits here and then finds
  // the rows gone. Run directly: the block would open a plain BEGIN first.
  connection.db().exec("BEGIN IMMEDIATE");
  SQLite::Statement rows = connection.prepare(
      "SELECT id, title, body, created_at FROM native_notifications ORDER BY created_at ASC, rowid ASC");
  while (rows.executeStep()) {
    taken.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getString(), rows.getColumn(2).getString(),
                     rows.getColumn(3).getDouble()});
  }
  connection.exec("DELETE FROM native_notifications");
  return taken;
}

}  // namespace zf::storage
