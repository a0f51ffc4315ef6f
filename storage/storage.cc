// Each operation is one ClosingConnection: a fresh connection whose first
// writing statement opens the transaction and whose end commits (or rolls
// back on an exception). Short blocks keep the write lock brief, so the three
// processes rarely meet SQLite's busy time-out. The schema is created, then
// migrated one column at a time, each step committed on its own: a start
// that stops half-way finishes the rest next time, and indexes over migrated
// columns come last.
#include "storage/storage.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "storage/settings_table_internal.h"

namespace zf::storage {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 10000;

struct PathCache {
  std::mutex mutex;
  bool known = false;
  fs::path path;
};

PathCache& path_cache() {
  static PathCache cache;
  return cache;
}

std::atomic<int> cache_limit_kib{0};

SQLite::Database open_database(const fs::path& path) {
  // The file will hold Telegram credentials and a bot token, so it is made
  // private before SQLite opens it; SQLite gives -wal and -shm the same mode.
  platform::create_private_file(path);
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA foreign_keys=ON");
  if (int kib = cache_limit_kib.load(std::memory_order_relaxed); kib > 0)
    db.exec("PRAGMA cache_size=-" + std::to_string(kib));
  return db;
}

// SQLiteCpp keeps its prepared statement to itself and quietly drops any text
// after the first statement, so `sql` is prepared once more here: to learn
// whether it writes, and to refuse a second statement instead of losing it.
bool writes(sqlite3* handle, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  const bool writing = rc == SQLITE_OK && stmt != nullptr && sqlite3_stmt_readonly(stmt) == 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
  if (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(handle, tail, -1, &next, nullptr);
    const bool another = next != nullptr;
    sqlite3_finalize(next);
    if (rc != SQLITE_OK) throw SQLite::Exception(handle, rc);
    if (another) throw SQLite::Exception("You can only execute one statement at a time.");
  }
  return writing;
}

// Creation statements, in order; migration columns are added afterwards.
constexpr const char* kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS chats ("
    "chat_id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "kind TEXT NOT NULL DEFAULT 'grupo', "
    "selected INTEGER NOT NULL DEFAULT 0 CHECK(selected IN (0,1)))",

    "CREATE TABLE IF NOT EXISTS occurrences ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "chat_id INTEGER NOT NULL, "
    "message_id INTEGER NOT NULL, "
    "chat_name TEXT NOT NULL, "
    "author TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "detected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE(chat_id, message_id))",

    "CREATE INDEX IF NOT EXISTS idx_occurrences_detected_at ON occurrences(detected_at DESC)",

    "CREATE TABLE IF NOT EXISTS settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS native_notifications ("
    "id TEXT PRIMARY KEY, "
    "title TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at REAL NOT NULL)",

    "CREATE TABLE IF NOT EXISTS keyword_rules ("
    "keyword TEXT PRIMARY KEY, "
    "exclusions TEXT NOT NULL DEFAULT '', "
    "chats_limited INTEGER NOT NULL DEFAULT 0 CHECK(chats_limited IN (0,1)))",

    "CREATE TABLE IF NOT EXISTS keyword_chats ("
    "keyword TEXT NOT NULL REFERENCES keyword_rules(keyword) ON DELETE CASCADE, "
    "chat_id INTEGER NOT NULL REFERENCES chats(chat_id) ON DELETE CASCADE, "
    "PRIMARY KEY(keyword, chat_id))",

    "CREATE TABLE IF NOT EXISTS muted_senders ("
    "sender_id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "muted_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",

    "CREATE TABLE IF NOT EXISTS system_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "event_type TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
};

// Indexes over migration columns, created once those exist. The main page's
// time windows read one covering index and its keyword totals another,
// never the whole table; a chat's history is read newest first from the
// third instead of sorting all of that chat's alerts for each page.
constexpr const char* kPageIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_occurrences_window "
    "ON occurrences(detected_at, chat_id, chat_name, delay_seconds, delivery_status)",
    "CREATE INDEX IF NOT EXISTS idx_occurrences_keyword ON occurrences(keyword)",
    "CREATE INDEX IF NOT EXISTS idx_occurrences_chat_detected_at ON occurrences(chat_id, detected_at DESC)",
};

// The rules revision moves with the keyword setting, however it is written
// (an upsert fires the insert or the update trigger), so the monitor reads
// the revision alone for every message.
constexpr const char* kTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS keyword_inserted_moves_rules AFTER INSERT ON settings "
    "WHEN NEW.key='keyword' BEGIN "
    "UPDATE settings SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='rules_revision'; "
    "INSERT INTO settings(key,value) SELECT 'rules_revision','1' "
    "WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key='rules_revision'); END",
    "CREATE TRIGGER IF NOT EXISTS keyword_updated_moves_rules AFTER UPDATE ON settings "
    "WHEN NEW.key='keyword' BEGIN "
    "UPDATE settings SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT) WHERE key='rules_revision'; "
    "INSERT INTO settings(key,value) SELECT 'rules_revision','1' "
    "WHERE NOT EXISTS (SELECT 1 FROM settings WHERE key='rules_revision'); END",
};

struct Migration {
  const char* column;
  const char* statement;
};

constexpr Migration kAlertMigrations[] = {
    {"keyword", "ALTER TABLE occurrences ADD COLUMN keyword TEXT NOT NULL DEFAULT 'BUG'"},
    {"message_link", "ALTER TABLE occurrences ADD COLUMN message_link TEXT"},
    {"message_date", "ALTER TABLE occurrences ADD COLUMN message_date TEXT"},
    {"delay_seconds", "ALTER TABLE occurrences ADD COLUMN delay_seconds INTEGER"},
    {"delivery_status", "ALTER TABLE occurrences ADD COLUMN delivery_status TEXT NOT NULL DEFAULT 'pending'"},
    {"delivery_details", "ALTER TABLE occurrences ADD COLUMN delivery_details TEXT NOT NULL DEFAULT '{}'"},
    {"delivery_updated_at", "ALTER TABLE occurrences ADD COLUMN delivery_updated_at TEXT"},
    {"sender_id", "ALTER TABLE occurrences ADD COLUMN sender_id INTEGER"},
    {"matched_text", "ALTER TABLE occurrences ADD COLUMN matched_text TEXT"},
};

std::set<std::string> column_names(ClosingConnection& conn, const std::string& table) {
  std::set<std::string> names;
  auto stmt = conn.prepare("PRAGMA table_info(" + table + ")");
  while (stmt.executeStep()) names.insert(stmt.getColumn(1).getString());
  return names;
}

// A schema step that stands on its own: a later failure keeps it.
void run_schema_step(ClosingConnection& conn, const char* sql) {
  conn.exec(sql);
  conn.commit();
}

}  // namespace

const fs::path& db_path() {
  PathCache& cache = path_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.known) {
    // An empty value would make SQLite open a throw-away temporary file.
    auto env = platform::get_env("ZELOR_DB_PATH");
    cache.path = (env && !env->empty()) ? platform::utf8_path(*env) : platform::data_dir() / "monitor_bug.db";
    cache.known = true;
  }
  return cache.path;
}

void reset_db_path_for_testing() {
  PathCache& cache = path_cache();
  std::lock_guard lock(cache.mutex);
  cache.known = false;
}

void limit_connection_cache(int kib) { cache_limit_kib.store(kib, std::memory_order_relaxed); }

ClosingConnection::ClosingConnection() : ClosingConnection(db_path()) {}

ClosingConnection::ClosingConnection(const fs::path& path)
    : db_(open_database(path)), uncaught_at_open_(std::uncaught_exceptions()) {}

ClosingConnection::~ClosingConnection() noexcept(false) {
  sqlite3* handle = db_.getHandle();
  if (sqlite3_get_autocommit(handle)) return;
  if (std::uncaught_exceptions() > uncaught_at_open_) {
    // The block is failing already; its error is the one that matters.
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    return;
  }
  int rc = sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    SQLite::Exception error(handle, rc);
    if (!sqlite3_get_autocommit(handle)) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    throw error;
  }
}

SQLite::Statement ClosingConnection::prepare(const std::string& sql) {
  SQLite::Statement stmt(db_, sql);
  sqlite3* handle = db_.getHandle();
  if (writes(handle, sql) && sqlite3_get_autocommit(handle)) db_.exec("BEGIN");
  return stmt;
}

int ClosingConnection::exec(const std::string& sql) { return prepare(sql).exec(); }

void ClosingConnection::commit() {
  if (!sqlite3_get_autocommit(db_.getHandle())) db_.exec("COMMIT");
}

void init_db() {
  ClosingConnection conn;
  for (const char* sql : kCreateStatements) run_schema_step(conn, sql);

  if (!column_names(conn, "chats").contains("username"))
    run_schema_step(conn, "ALTER TABLE chats ADD COLUMN username TEXT");

  const auto alert_columns = column_names(conn, "occurrences");
  for (const auto& migration : kAlertMigrations) {
    if (!alert_columns.contains(migration.column)) run_schema_step(conn, migration.statement);
  }
  for (const char* sql : kPageIndexes) run_schema_step(conn, sql);
  for (const char* sql : kTriggers) run_schema_step(conn, sql);

  conn.exec("PRAGMA optimize");
}

std::set<std::int64_t> selected_chat_ids() {
  ClosingConnection conn;
  std::set<std::int64_t> ids;
  auto stmt = conn.prepare("SELECT chat_id FROM chats WHERE selected=1");
  while (stmt.executeStep()) ids.insert(stmt.getColumn(0).getInt64());
  return ids;
}

std::string get_setting(std::string_view key, std::string_view default_value) {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?");
  stmt.bind(1, std::string(key));
  if (!stmt.executeStep()) return std::string(default_value);
  return stmt.getColumn(0).getString();
}

void set_setting(std::string_view key, std::string_view value) {
  ClosingConnection conn;
  auto stmt = conn.prepare(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  stmt.bind(1, std::string(key));
  stmt.bind(2, std::string(value));
  stmt.exec();
}

void raise_setting(std::string_view key, double value, double ceiling) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  ClosingConnection conn;
  auto stmt = conn.prepare(
      "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value "
      "WHERE CAST(settings.value AS REAL) < CAST(excluded.value AS REAL) OR CAST(settings.value AS REAL) > ?3");
  stmt.bind(1, std::string(key));
  stmt.bind(2, std::string(text));
  stmt.bind(3, ceiling);
  stmt.exec();
}

void log_system_event(std::string_view event_type, std::string_view message) {
  ClosingConnection conn;
  auto insert = conn.prepare("INSERT INTO system_events(event_type,message) VALUES(?,?)");
  insert.bind(1, std::string(event_type));
  insert.bind(2, std::string(message));
  insert.exec();
  conn.exec(
      "DELETE FROM system_events WHERE id NOT IN "
      "(SELECT id FROM system_events ORDER BY created_at DESC,id DESC LIMIT 5)");
}

}  // namespace zf::storage
