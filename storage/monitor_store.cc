#include "storage/monitor_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/per_thread.h"
#include "storage/alert_store.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::storage::monitor_store {

namespace {

// SQLite's own busy wait sleeps in growing steps, up to 100 ms each: a
// delivery record that met another writer's lock would wait up to that much
// longer than the lock was held, and a kill meanwhile sends a copy Telegram
// already confirmed once more. Quarter-millisecond steps for a brief lock,
// then 2 ms ones; the same 10 s in all. The steps are SQLite's own sleep, in
// microseconds (rounded up to milliseconds where the system sleeps no finer).
int wait_briefly(void*, int attempts) {
  using namespace std::chrono;
  constexpr int kShort = 20;
  constexpr auto kShortStep = microseconds(250), kLongStep = microseconds(2000);
  const auto waited = std::min(attempts, kShort) * kShortStep + std::max(attempts - kShort, 0) * kLongStep;
  if (waited >= seconds(10)) return 0;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs) return 0;
  vfs->xSleep(vfs, static_cast<int>((attempts < kShort ? kShortStep : kLongStep).count()));
  return 1;
}

struct Connection {
  std::filesystem::path path;
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> chosen, setting, muted, checkpoint, delivery;
};

Connection& connection() {
  Connection& conn = platform::per_thread<Connection>();
  const auto& path = storage::db_path();
  if (!conn.db || conn.path != path) {
    conn.chosen.reset();  // statements before their database
    conn.setting.reset();
    conn.muted.reset();
    conn.checkpoint.reset();
    conn.delivery.reset();
    conn.db.reset();
    storage::connect();  // creates the file privately, as every store operation does
    conn.db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE, 10000);
    conn.db->exec("PRAGMA journal_mode=WAL");
    conn.db->exec("PRAGMA synchronous=NORMAL");
    sqlite3_busy_handler(conn.db->getHandle(), wait_briefly, nullptr);
    conn.chosen = std::make_unique<SQLite::Statement>(*conn.db, "SELECT chat_id FROM chats WHERE selected=1");
    conn.setting = std::make_unique<SQLite::Statement>(*conn.db, "SELECT value FROM settings WHERE key=?");
    conn.muted = std::make_unique<SQLite::Statement>(*conn.db, "SELECT 1 FROM muted_senders WHERE sender_id=?");
    conn.checkpoint = std::make_unique<SQLite::Statement>(
        *conn.db, "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    conn.delivery = std::make_unique<SQLite::Statement>(
        *conn.db,
        "UPDATE occurrences SET delivery_status=?,delivery_details=?,delivery_updated_at=CURRENT_TIMESTAMP "
        "WHERE chat_id=? AND message_id=?");
    conn.path = path;
  }
  return conn;
}

// Resets the statement however the use ends, so no read stays open.
struct Use {
  explicit Use(SQLite::Statement& s) : stmt(s) {}
  ~Use() {
    try {
      stmt.reset();
      stmt.clearBindings();
    } catch (...) {
    }
  }
  SQLite::Statement& stmt;
};

}  // namespace

std::set<std::int64_t> chosen_chats() {
  Use use(*connection().chosen);
  std::set<std::int64_t> ids;
  while (use.stmt.executeStep()) ids.insert(use.stmt.getColumn(0).getInt64());
  return ids;
}

std::string setting(std::string_view key, std::string_view default_value) {
  Use use(*connection().setting);
  use.stmt.bind(1, std::string(key));
  if (!use.stmt.executeStep()) return std::string(default_value);
  return use.stmt.getColumn(0).getString();
}

bool sender_muted(std::int64_t sender_id) {
  Use use(*connection().muted);
  use.stmt.bind(1, static_cast<int64_t>(sender_id));
  return use.stmt.executeStep();
}

void write_checkpoint(std::int64_t chat_id, const std::string& when) {
  Use use(*connection().checkpoint);
  use.stmt.bind(1, storage::last_message_scan_at_key(chat_id));
  use.stmt.bind(2, when);
  use.stmt.exec();
}

void record_delivery(std::int64_t chat_id, std::int64_t message_id, std::string_view status,
                     const DeliveryDetails& details) {
  Use use(*connection().delivery);
  use.stmt.bind(1, std::string(status));
  use.stmt.bind(2, storage::delivery_details_json(details));
  use.stmt.bind(3, static_cast<int64_t>(chat_id));
  use.stmt.bind(4, static_cast<int64_t>(message_id));
  use.stmt.exec();
}

}  // namespace zf::storage::monitor_store
