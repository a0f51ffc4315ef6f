// The shared SQLite store: the connection, the schema and the settings.
// Three processes open the same file; every operation opens its own
// connection, works in one block and closes it, so a value committed by one
// process is what the others read next. Errors (SQLite::Exception) reach the
// caller unchanged; nothing here retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storage/types.h"

namespace zf::storage {

// ZELOR_DB_PATH when set, else "monitor_bug.db" in the data directory.
// Fixed at first call.
const std::filesystem::path& db_path();
// Tests only: forgets the fixed path, so the next db_path() reads the
// environment again (one test binary runs many temp databases).
void reset_db_path_for_testing();

// A connection used as a block: the first writing statement prepared through
// it opens a transaction; the destructor commits when the block ends
// normally, rolls back when it ends by an exception, and closes at once.
// Never shared between threads or kept across operations.
class ClosingConnection {
 public:
  // Opens db_path() (created when missing; 0600 on POSIX) with a 10-second
  // busy time-out, WAL journal and foreign keys on.
  ClosingConnection();
  explicit ClosingConnection(const std::filesystem::path& path);
  ~ClosingConnection() noexcept(false);
  ClosingConnection(const ClosingConnection&) = delete;
  ClosingConnection& operator=(const ClosingConnection&) = delete;

  // Prepares `sql`; when it would write, opens the block's transaction first.
  SQLite::Statement prepare(const std::string& sql);
  // Prepares and runs a statement without results; returns changed rows.
  int exec(const std::string& sql);
  // Commits what the block wrote so far (schema steps that must stand alone).
  void commit();
  SQLite::Database& db() { return db_; }

 private:
  SQLite::Database db_;
  int uncaught_at_open_;
};

// The page cache of every connection opened from now on, at most `kib`
// KiB (SQLite's default is 2 MiB): for a process whose many threads each
// hold a connection at once. 0 restores the default.
void limit_connection_cache(int kib);

// A fresh connection on db_path().
inline ClosingConnection connect() { return ClosingConnection(); }

// Creates missing tables and the index, adds missing migration columns,
// optimises. Idempotent; every process calls it at start.
void init_db();

// The chat_id of every chat chosen for monitoring.
std::set<std::int64_t> selected_chat_ids();

// Appends an event and keeps only the five newest, in one transaction.
void log_system_event(std::string_view event_type, std::string_view message);

}  // namespace zf::storage
