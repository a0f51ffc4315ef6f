/*
 * Exercises the SQLite storage layer on real database files, then the executable's own start-up on
 * such a file. The fixture points ZELOR_DB_PATH at a scratch store.db and resets the remembered
 * path, so the storage functions and the tests' own connections meet in one file. A typical test
 * creates the schema with init_db, acts through storage functions and checks the outcome with
 * plain SQL over a separate connection, which sees committed data. Migration tests instead write
 * an old-style file first and let init_db, or the child process, bring it up to date.
 */
#include "storage/alert_store.h"
#include "storage/settings_table_internal.h"
#include "storage/monitor_store.h"
#include "storage/storage.h"

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement stmt(db, "PRAGMA table_info(" + table + ")");
  while (stmt.executeStep()) names.push_back(stmt.getColumn(1).getString());
  return names;
}

// Compared position by position. username stands last because ALTER TABLE ADD COLUMN appends, so a
// freshly created file and a migrated one must both end in this order.
const std::vector<std::string> kChatColumns = {"chat_id", "name", "kind", "selected", "username"};
const std::vector<std::string> kAlertColumns = {
    "id", "chat_id", "message_id", "chat_name", "author", "message", "detected_at", "keyword",
    "message_link", "message_date", "delay_seconds", "delivery_status", "delivery_details",
    "delivery_updated_at", "sender_id", "matched_text"};

// A file as the schema stood before the migrations, with `added` columns
// already in place (a migration that stopped half-way) and one old alert.
void write_pre_migration_file(const fs::path& file, const std::vector<std::string>& added = {}) {
  // The connection closes when the function returns, before a test lets the storage layer or the
  // executable open the file.
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE chats (chat_id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
      "kind TEXT NOT NULL DEFAULT 'grupo', selected INTEGER NOT NULL DEFAULT 0 CHECK(selected IN (0,1)))");
  // Seven columns, against the sixteen of kAlertColumns: from keyword onwards, a migration has to
  // add whatever `added` does not already supply.
  db.exec(
      "CREATE TABLE occurrences (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id INTEGER NOT NULL, "
      "message_id INTEGER NOT NULL, chat_name TEXT NOT NULL, author TEXT NOT NULL, message TEXT NOT NULL, "
      "detected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE(chat_id, message_id))");
  // Entries must follow the order of kAlertColumns, since each lands at the end of the table:
  // keyword becomes the eighth column and message_link the ninth. They are added before the old
  // alert is inserted, so that row takes their defaults.
  for (const auto& column : added) db.exec("ALTER TABLE occurrences ADD COLUMN " + column);
  db.exec("INSERT INTO chats(chat_id,name,selected) VALUES(-100123,'Antigo',1)");
  db.exec("INSERT INTO occurrences(chat_id,message_id,chat_name,author,message) "
          "VALUES(-100123,7,'Antigo','Ana','bug antigo')");
}

// Each test gets its own file through ZELOR_DB_PATH, read afresh.
class Storage : public ::testing::Test {
 protected:
  // The variable is set before the reset, so the next path lookup reads the new value. Inside zf,
  // `testing::` means zf::testing; GoogleTest needs the leading `::`.
  void SetUp() override {
    testing::set_env("ZELOR_DB_PATH", db_file());
    storage::reset_db_path_for_testing();
  }
  // Resetting again keeps a later test from inheriting a path into this test's directory.
  void TearDown() override {
    testing::unset_env("ZELOR_DB_PATH");
    storage::reset_db_path_for_testing();
  }

  fs::path db_file() const { return dir_ / "store.db"; }
  // A connection apart from the storage layer's, without its per-connection settings. With no
  // OPEN_CREATE flag it throws if the file does not exist, so something must have created the file
  // first.
  SQLite::Database raw() { return SQLite::Database(db_file(), SQLite::OPEN_READWRITE); }

  // Gives the first column of the first row. The markers keep a missing row, a NULL and an empty
  // string apart in the expectations. Each call opens its own connection, so uncommitted writes do
  // not show.
  std::string text(const std::string& sql) {
    auto db = raw();
    SQLite::Statement stmt(db, sql);
    if (!stmt.executeStep()) return "<no row>";
    return stmt.getColumn(0).isNull() ? "<null>" : stmt.getColumn(0).getString();
  }

  testing::TempDir dir_;
};

TEST_F(Storage, InitCreatesEverythingAndIsIdempotent) {
  storage::init_db();
  EXPECT_EQ(db_file(), storage::db_path());

  auto db = raw();
  for (const char* table : {"chats", "occurrences", "settings", "native_notifications", "system_events",
                            "keyword_rules", "keyword_chats", "muted_senders"})
    EXPECT_TRUE(db.tableExists(table)) << table;
  EXPECT_EQ(kChatColumns, columns_of(db, "chats"));
  EXPECT_EQ(kAlertColumns, columns_of(db, "occurrences"));
  // Searching the stored SQL for the DESC clause makes this fail if the index stays but loses its
  // newest-first order.
  EXPECT_EQ("idx_occurrences_detected_at",
            text("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='occurrences' AND sql LIKE "
                 "'%detected_at DESC%'"));

  // Flattens the whole schema into one string, in name order so that two readings compare. The
  // ifnull matters: indexes SQLite makes for UNIQUE have no SQL, and a NULL would turn the whole
  // concatenation NULL and drop them from the result.
  const std::string schema_sql =
      "SELECT group_concat(type || name || ifnull(sql,''), '|') FROM "
      "(SELECT * FROM sqlite_master ORDER BY name)";
  const std::string schema = text(schema_sql);
  // SQLite raises this counter with each schema change, so an equal value also rules out a second
  // init_db that drops and recreates something with identical text.
  const std::string version = text("PRAGMA schema_version");
  storage::init_db();
  EXPECT_EQ(schema, text(schema_sql));
  EXPECT_EQ(version, text("PRAGMA schema_version"));
}

TEST_F(Storage, FileIsPrivateAndConnectionsAreConfigured) {
  storage::init_db();
  ASSERT_TRUE(fs::exists(db_file()));
  // Windows has no modes: the file takes the per-user folder's access list.
  if (platform::current_system() != platform::System::kWindows) {
    // Owner may read and write, group and others nothing. The mask leaves just the permission bits
    // to compare.
    EXPECT_EQ(fs::perms(0600), fs::status(db_file()).permissions() & fs::perms::mask);
  }

  // busy_timeout and foreign_keys belong to one connection and are not stored in the file, so they
  // must be read on the connection that storage::connect returns; raw() would show its own.
  auto conn = storage::connect();
  auto pragma = [&](const std::string& sql) {
    auto stmt = conn.prepare(sql);
    stmt.executeStep();
    return stmt.getColumn(0).getString();
  };
  EXPECT_EQ("wal", pragma("PRAGMA journal_mode"));
  EXPECT_EQ("10000", pragma("PRAGMA busy_timeout"));
  EXPECT_EQ("1", pragma("PRAGMA foreign_keys"));
}

// A delivery record that meets another writer's lock takes it as soon as it
// is free: SQLite's own wait oversleeps by up to 100 ms (88 ms for this
// 240 ms lock), long enough for a kill to send a confirmed copy again.
TEST_F(Storage, ADeliveryRecordTakesTheLockAsSoonAsAnotherWriterLetsItGo) {
  using Clock = std::chrono::steady_clock;
  storage::init_db();
  ASSERT_TRUE(storage::save_occurrence({-100123, 7, "Grupo", "Ana", "bug", "bug", std::nullopt,
                                        "2026-01-01T00:00:00+00:00", 0}));
  // Opening a connection inside the timed part would count against the 30 ms limit below.
  storage::monitor_store::record_delivery(-100123, 7, "pending", {});  // this thread's connection, opened
  std::promise<void> held;
  Clock::time_point released;
  std::thread other([&] {
    auto db = raw();
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    // The promise is therefore fulfilled with the lock really held.
    db.exec("BEGIN IMMEDIATE");
    held.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(240));
    // Taken before COMMIT, so the measured time includes the commit that frees the lock.
    released = Clock::now();
    db.exec("COMMIT");
  });
  // Without this wait the record could be written before the other thread has the lock, and
  // nothing would be measured.
  held.get_future().wait();
  storage::monitor_store::record_delivery(-100123, 7, "delivered", {{"saved_messages", "delivered"}});
  const auto recorded = Clock::now();
  // `released` is a plain variable written by the other thread; joining first makes reading it
  // well defined.
  other.join();
  EXPECT_LT(recorded - released, std::chrono::milliseconds(30));
  EXPECT_EQ(text("SELECT delivery_status FROM occurrences WHERE message_id=7"), "delivered");
}

TEST_F(Storage, OlderFilesGainTheMissingColumnsAndKeepTheirRows) {
  // A file from before any migration, and one that stopped half-way.
  const std::vector<std::string> already_added[] = {{}, {"keyword TEXT NOT NULL DEFAULT 'BUG'", "message_link TEXT"}};
  for (const auto& added : already_added) {
    // The second round needs an empty place, since CREATE TABLE fails on an existing table. In the
    // first round there is no file and remove just returns false.
    fs::remove(db_file());
    write_pre_migration_file(db_file(), added);

    storage::init_db();

    auto db = raw();
    EXPECT_EQ(kChatColumns, columns_of(db, "chats"));
    EXPECT_EQ(kAlertColumns, columns_of(db, "occurrences"));
    EXPECT_TRUE(db.tableExists("system_events"));
    // Both rounds must give the same row: the old alert is filled with the column defaults, while
    // the link and the delay stay NULL.
    EXPECT_EQ("BUG|pending|{}|<null>|<null>",
              text("SELECT keyword||'|'||delivery_status||'|'||delivery_details||'|'||"
                   "ifnull(message_link,'<null>')||'|'||ifnull(delay_seconds,'<null>') FROM occurrences"));
    EXPECT_EQ("<null>", text("SELECT username FROM chats"));
    EXPECT_EQ(std::optional<std::string>("pending"), storage::occurrence_delivery_status(-100123, 7));
    // The migrated alert has no message_date, which reads as no date at all.
    EXPECT_EQ(std::nullopt, storage::latest_message_date(-100123));
    EXPECT_EQ(std::set<std::int64_t>{-100123}, storage::selected_chat_ids());
  }
}

TEST_F(Storage, AlertsKeepTheFirstRowAndNeverReuseIds) {
  storage::init_db();
  storage::save_occurrence({.chat_id = -1001, .message_id = 10, .chat_name = "Grupo", .author = "Ana",
                            .message = "primeiro bug", .message_date = "2026-01-02T03:04:05+00:00",
                            .delay_seconds = 3});
  // Same chat and message id with every other given field changed. The call must neither overwrite
  // the first row nor fail.
  storage::save_occurrence({.chat_id = -1001, .message_id = 10, .chat_name = "Outro", .author = "Bia",
                            .message = "editado", .keyword = "erro",
                            .message_date = "2027-01-01T00:00:00+00:00"});
  // The first call named no keyword, so BUG is the default, not the "erro" of the second call.
  EXPECT_EQ("1|primeiro bug|BUG|2026-01-02T03:04:05+00:00|3|pending|{}",
            text("SELECT count(*)||'|'||message||'|'||keyword||'|'||message_date||'|'||delay_seconds||'|'||"
                 "delivery_status||'|'||delivery_details FROM occurrences"));
  EXPECT_TRUE(std::regex_match(text("SELECT detected_at FROM occurrences"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  storage::save_occurrence({.chat_id = -1001, .message_id = 11, .chat_name = "Grupo", .author = "Ana",
                            .message = "segundo"});
  // The row with the highest id is deleted next. An ordinary SQLite rowid would be handed out
  // again to message 12; AUTOINCREMENT remembers the highest id used, so the new one must be
  // greater.
  const int deleted_id = std::stoi(text("SELECT id FROM occurrences WHERE message_id=11"));
  raw().exec("DELETE FROM occurrences WHERE message_id=11");
  storage::save_occurrence({.chat_id = -1001, .message_id = 12, .chat_name = "Grupo", .author = "Ana",
                            .message = "terceiro"});
  EXPECT_GT(std::stoi(text("SELECT id FROM occurrences WHERE message_id=12")), deleted_id);
}

TEST_F(Storage, SettingsDefaultOnlyWithoutARow) {
  storage::init_db();
  EXPECT_EQ("padrão", storage::get_setting("keyword", "padrão"));
  EXPECT_EQ("", storage::get_setting("keyword"));
  storage::set_setting("keyword", "bug;erro");
  storage::set_setting("keyword", "");
  // An empty stored value is still a value: the fallback is for a missing row.
  EXPECT_EQ("", storage::get_setting("keyword", "padrão"));
  EXPECT_EQ("1", text("SELECT count(*) FROM settings WHERE key='keyword'"));
  // Each write of the keywords moved the rules revision the monitor reads.
  EXPECT_EQ("2", text("SELECT value FROM settings WHERE key='rules_revision'"));
}

TEST_F(Storage, OnlyTheFiveNewestEventsRemain) {
  storage::init_db();
  // Ids 1..5 with chosen times: id 1 is the newest by time, ids 2 and 3 tie.
  raw().exec(
      "INSERT INTO system_events(event_type,message,created_at) VALUES"
      "('sistema','a','2099-01-01 00:00:00'),('internet','b','2020-01-01 00:00:00'),"
      "('internet','c','2020-01-01 00:00:00'),('monitor','d','2021-01-01 00:00:00'),"
      "('alertas','e','2021-01-01 00:00:00')");
  storage::log_system_event("atualizacao", "f");
  // The new event gets id 6 and the current time, making six. By time, 2 and 3 are the oldest and
  // tie at 2020; the lower id goes, leaving 1,3,4,5,6. Trimming by id alone would have removed 1.
  EXPECT_EQ("1,3,4,5,6", text("SELECT group_concat(id) FROM (SELECT id FROM system_events ORDER BY id)"));
  EXPECT_EQ("atualizacao|f", text("SELECT event_type||'|'||message FROM system_events WHERE id=6"));
}

TEST_F(Storage, UpdateDeliveryWritesOrderedDetailsOrNothing) {
  storage::init_db();
  storage::save_occurrence({.chat_id = -5, .message_id = 1, .chat_name = "G", .author = "A", .message = "bug"});

  // No alert has message id 2: the call must not insert one, nor touch message 1.
  storage::update_delivery(-5, 2, "delivered", {{"bot", "delivered"}});
  EXPECT_EQ("1|pending|{}|<null>",
            text("SELECT count(*)||'|'||delivery_status||'|'||delivery_details||'|'||"
                 "ifnull(delivery_updated_at,'<null>') FROM occurrences"));

  storage::update_delivery(-5, 1, "partial",
                           {{"saved_messages", "delivered"}, {"bot", "failed: ConexãoRecusada"}, {"desktop", "failed"}});
  EXPECT_EQ(std::optional<std::string>("partial"), storage::occurrence_delivery_status(-5, 1));
  EXPECT_EQ(R"({"saved_messages": "delivered", "bot": "failed: ConexãoRecusada", "desktop": "failed"})",
            text("SELECT delivery_details FROM occurrences"));
  EXPECT_NE("<null>", text("SELECT delivery_updated_at FROM occurrences"));
  EXPECT_EQ(std::nullopt, storage::occurrence_delivery_status(-5, 2));
}

TEST_F(Storage, LatestMessageDateIgnoresUndatedAlerts) {
  storage::init_db();
  auto save = [](std::int64_t chat, std::int64_t message, std::optional<std::string> date) {
    storage::save_occurrence({.chat_id = chat, .message_id = message, .chat_name = "G", .author = "A",
                              .message = "bug", .message_date = date});
  };
  save(-1, 1, std::nullopt);
  // An empty date counts as undated, just like NULL.
  save(-2, 1, "");
  EXPECT_EQ(std::nullopt, storage::latest_message_date(-1));
  EXPECT_EQ(std::nullopt, storage::latest_message_date(-2));
  save(-1, 2, "2026-03-01T10:00:00+00:00");
  // Saved last but dated earlier than message 2, so the answer must follow the date and not the
  // insertion order. The 2027 date below belongs to another chat and must not leak into this one.
  save(-1, 3, "2026-02-28T23:59:59+00:00");
  save(-2, 2, "2027-01-01T00:00:00+00:00");
  EXPECT_EQ(std::optional<std::string>("2026-03-01T10:00:00+00:00"), storage::latest_message_date(-1));
}

TEST_F(Storage, BlocksCommitTogetherOrNotAtAll) {
  storage::init_db();
  // The connection's scope is the transaction: leaving it normally commits, leaving it by an
  // exception rolls back. Each call first writes a settings row, whose presence afterwards tells
  // which of the two happened.
  auto write_then = [](auto&& rest) {
    auto conn = storage::connect();
    conn.exec("INSERT INTO settings(key,value) VALUES('k','v')");
    rest(conn);
  };

  // A failure of our own inside the block.
  EXPECT_THROW(write_then([](auto&) { throw std::runtime_error("falhou"); }), std::runtime_error);
  // A failing statement: SQLite's own error reaches the caller.
  EXPECT_THROW(write_then([](auto& conn) { conn.exec("INSERT INTO chats(chat_id,name) VALUES(1,NULL)"); }),
               SQLite::Exception);
  // A failing commit at the block's end (a deferred foreign key).
  raw().exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // The insert itself succeeds, because the deferred key is checked at commit, where parent 42 is
  // missing. That relies on foreign_keys being on, and the settings row must be undone too.
  EXPECT_THROW(write_then([](auto& conn) { conn.exec("INSERT INTO child VALUES(42)"); }), SQLite::Exception);
  EXPECT_EQ("0|0", text("SELECT (SELECT count(*) FROM settings)||'|'||(SELECT count(*) FROM child)"));

  // A second statement in one text is refused, not silently dropped.
  EXPECT_THROW(write_then([](auto& conn) { conn.exec("SELECT 1; DELETE FROM settings"); }), SQLite::Exception);

  // A comment after the semicolon is not a second statement, so this is accepted. The block
  // commits both its rows, k and k2, hence the count of 2.
  write_then([](auto& conn) { conn.exec("INSERT INTO settings(key,value) VALUES('k2','v2'); -- done"); });
  EXPECT_EQ("2", text("SELECT count(*) FROM settings"));
}

// The real executable brings the schema up to date before any role runs, on
// the file ZELOR_DB_PATH names or else in the data directory, new or old.
TEST(StorageProcess, EveryProcessStartsWithTheWholeSchema) {
  struct Case {
    // Unset and empty are distinct inputs that must lead to the same default file.
    std::optional<std::string> db_env;  // relative to the scratch directory
    std::string expected_file;
    bool pre_migration = false;
  };
  const Case cases[] = {
      {std::nullopt, "data/monitor_bug.db"},
      {"", "data/monitor_bug.db"},
      {"elsewhere.db", "elsewhere.db"},
      {std::nullopt, "data/monitor_bug.db", true},
  };
  for (const auto& c : cases) {
    // A new directory per case, so a file left by one case cannot satisfy the next.
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    if (c.pre_migration) write_pre_migration_file(dir / c.expected_file);
    std::optional<std::string> db_env;
    // Keeps the three states apart: no value stays nullopt, empty stays empty, and a relative name
    // becomes a path inside this case's directory.
    if (c.db_env) db_env = c.db_env->empty() ? "" : platform::path_utf8(dir / *c.db_env);
    testing::RunOptions options{.env = {{"ZELOR_DATA_DIR", platform::path_utf8(dir / "data")},
                                        {"ZELOR_DB_PATH", db_env},
                                        {"TELEGRAM_API_ID", std::nullopt},
                                        {"TELEGRAM_API_HASH", std::nullopt},
                                        {"TELEGRAM_PHONE", std::nullopt}}};
    // No account is configured, so the monitor stops right after start-up.
    testing::run_process({testing::binary_path(), "--monitor"}, options);

    const fs::path expected = dir / c.expected_file;
    ASSERT_TRUE(fs::exists(expected)) << expected;
    // For elsewhere.db the left side is true, so the default file must not exist; for the other
    // cases it is false, so the default file must exist.
    EXPECT_EQ(c.expected_file != "data/monitor_bug.db", !fs::exists(dir / "data/monitor_bug.db"));
    // SQLiteCpp opens read-only by default, so the inspection cannot create or alter what the
    // process left.
    SQLite::Database db(expected);
    for (const char* table : {"chats", "occurrences", "settings", "native_notifications", "system_events",
                            "keyword_rules", "keyword_chats", "muted_senders"})
      EXPECT_TRUE(db.tableExists(table)) << table;
    EXPECT_EQ(kAlertColumns, columns_of(db, "occurrences"));
    EXPECT_EQ(kChatColumns, columns_of(db, "chats"));
    EXPECT_TRUE(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name='idx_occurrences_detected_at'").getInt());
    if (c.pre_migration) {
      EXPECT_EQ("BUG|pending|{}",
                db.execAndGet("SELECT keyword||'|'||delivery_status||'|'||delivery_details FROM occurrences")
                    .getString());
    }
  }
}

}  // namespace
}  // namespace zf
