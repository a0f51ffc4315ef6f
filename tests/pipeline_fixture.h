// The real monitor process against the fake libtdjson and a local Bot API
// stand-in, over a database in a temp dir that the test reads and seeds.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/alert_store.h"
#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "platform/time_text.h"
#include "tests/bot_api_peer.h"
#include "tests/fake_tdjson/fake_world.h"
#include "tests/test_support.h"

namespace zf::testing {

namespace fake = fake_td;

inline constexpr std::int64_t kGroup = -1001000000001;    // "Promoções Brasil", @promobr
inline constexpr std::int64_t kChannel = -1001000000002;  // "Canal de Ofertas", @ofertas
// Also the id of the Saved Messages chat: saved_texts() finds it by this number.
inline constexpr std::int64_t kMe = 700100200;
inline constexpr char kToken[] = "123456:TESTTOKEN";

inline std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

struct StoredAlert {
  std::string status;
  // A NULL column is read as an empty string, while a stored "{}" stays as it is.
  std::string details;
  std::string message;
  std::string author;
};

// The test and the monitor process meet in the database and in the fake's world on disk. world_ is
// only the starting state: shape it before start(), which writes it out. From then on use post,
// edit and faults while the monitor runs, and while_down between runs.
class MonitorPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data());
    testing::set_env("ZELOR_DB_PATH", data() / "monitor_bug.db");
    testing::set_env("ZELOR_DATA_DIR", data());
    testing::set_env("ZELOR_TDJSON_PATH", fake::library_path());
    testing::set_env("ZELOR_FAKE_TDJSON_LOG", dir_.path() / "td.jsonl");
    testing::set_env("ZELOR_TELEGRAM_BOT_API_BASE", bot_.base());
    testing::set_env("ZELOR_SKIP_STARTUP", "1");
    testing::set_env("TELEGRAM_API_ID", "12345");
    testing::set_env("TELEGRAM_API_HASH", "0123456789abcdef");
    testing::set_env("NOTIFICATION_MODE", "ambos");
    testing::set_env("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;heartbeat_timeout=300;saved_part=3000");
    // Cleared so that values from the shell that launched the tests cannot get in.
    for (const char* name : {"KEYWORD", "ZELOR_BOT_TOKEN", "TARGET_CHAT_ID", "TELEGRAM_PHONE"}) testing::unset_env(name);
    // The store fixes its path on first use, so without the reset a second test in this process
    // would go on using the previous test's database. It has to come after ZELOR_DB_PATH is set
    // and before init_db.
    storage::reset_db_path_for_testing();
    storage::init_db();
    world_ = fake::sample_world();
    // The sample chats stay but lose their messages, so the catch-up finds only what a test adds.
    for (auto& chat : world_["chats"]) chat["messages"] = fake::Json::array();
  }

  void TearDown() override { stop(); }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path session() const { return data() / "monitor_bug"; }

  void choose(std::int64_t chat_id, const std::string& name, bool selected = true) {
    // For a chat already in the table only selected changes; the name and kind of the first call
    // stay. Calling it again with false therefore drops the chat from the selection without
    // deleting its row.
    auto conn = storage::connect();
    auto stmt = conn.prepare(
        "INSERT INTO chats(chat_id,name,kind,selected) VALUES(?,?,'grupo',?) "
        "ON CONFLICT(chat_id) DO UPDATE SET selected=excluded.selected");
    stmt.bind(1, static_cast<int64_t>(chat_id));
    stmt.bind(2, name);
    stmt.bind(3, selected ? 1 : 0);
    stmt.exec();
  }
  void use_bot() {
    storage::set_setting(storage::kBotToken, kToken);
    storage::set_setting(storage::kBotChatId, "424242");
  }
  fake::Json& world_chat(std::int64_t chat_id) {
    // The reference points into world_, so changes made through it are kept. An unknown id throws
    // instead of adding a chat.
    for (auto& chat : world_["chats"])
      if (chat["id"] == chat_id) return chat;
    throw std::runtime_error("no such chat");
  }
  // Touches world_ alone, so it has an effect only before the first start(); afterwards the world
  // file exists and is not written again.
  void add_history(std::int64_t chat_id, fake::Json message) { world_chat(chat_id)["messages"].push_back(message); }

  // Starts the monitor; with `wait`, returns once the catch-up is over (the
  // first heartbeat is written).
  void start(bool wait = true) {
    // Written on the first start only: a restart must find the world as the fake or while_down
    // left it.
    if (!std::filesystem::exists(session() / "fake_world.json")) fake::write_world(session(), world_);
    // Blanked so that a beat left by an earlier run cannot end the wait below.
    storage::set_setting(storage::kMonitorConnectionHeartbeat, "");
    platform::SpawnOptions options;
    options.stdout_path = data() / "out.log";
    options.stderr_path = data() / "err.log";
    child_ = platform::spawn({binary_path(), "--monitor"}, options);
    if (!wait) return;
    // "0" is no proof of a finished catch-up: the monitor also writes it when no chat is chosen. A
    // test that chooses none should pass wait = false. On failure the assertion leaves start() but
    // not the calling test.
    ASSERT_TRUE(fake::eventually([&] {
      std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
      return !beat.empty() && beat != "0";
    })) << out() << err();
  }
  void stop() {
    if (!child_) return;
    // Ends the process with no orderly close, so the database is left as a crash would leave it.
    // Resetting child_ makes a second stop(), such as TearDown's, do nothing and lets start()
    // spawn again.
    child_->kill();
    child_->wait_for(std::chrono::seconds(5));
    child_.reset();
  }
  // Needs a started monitor. child_ stays set, so TearDown still goes through stop().
  std::optional<int> wait_end() { return child_->wait_for(std::chrono::seconds(10)); }

  void post(std::int64_t chat_id, fake::Json message) {
    // Goes to the running fake, not into world_, which does not learn of the message.
    fake::command(session(), {{"command", "new_message"}, {"chat_id", chat_id}, {"message", message}});
  }
  void edit(std::int64_t chat_id, fake::Json message) {
    fake::command(session(), {{"command", "edit_message"}, {"chat_id", chat_id}, {"message", message}});
  }
  void faults(fake::Json list) { fake::command(session(), {{"command", "faults"}, {"faults", list}}); }
  // What Telegram received while no monitor ran (the world changed in place).
  void while_down(const std::function<void(fake::Json& world)>& change) {
    // The whole file is read, changed and written back, so anything a running fake stored in
    // between would be lost. Call stop() first.
    fake::Json world = fake::read_world(session());
    change(world);
    fake::write_world(session(), world);
  }
  static void add_message(fake::Json& world, std::int64_t chat_id, fake::Json message) {
    // Works on any world, such as the one while_down hands to its callback. Unlike world_chat, it
    // ignores an unknown chat id.
    for (auto& chat : world["chats"])
      if (chat["id"] == chat_id) chat["messages"].push_back(std::move(message));
  }
  // A file from before the delivery columns, with alerts 1 and 2 of weeks
  // ago (read as "pending" once migrated), and alert 7, cut short by a kill
  // under this version three days before `now` (bot delivered, still pending).
  void store_alerts_of_an_older_file(double now) {
    {
      // The inner block closes this connection before init_db, below, migrates the table.
      auto conn = storage::connect();
      conn.exec("DROP TABLE occurrences");
      conn.exec(
          "CREATE TABLE occurrences(id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id INTEGER NOT NULL, "
          "message_id INTEGER NOT NULL, chat_name TEXT NOT NULL, author TEXT NOT NULL, message TEXT NOT NULL, "
          "detected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE(chat_id, message_id))");
      // 40 - id days back: alert 1 is 39 days old and alert 2 is 38, so the ids follow the age.
      for (int id : {1, 2})
        conn.exec("INSERT INTO occurrences(chat_id,message_id,chat_name,author,message,detected_at) VALUES(" +
                  std::to_string(kGroup) + "," + std::to_string(id) + ",'Promoções Brasil','Ana','bug antigo " +
                  std::to_string(id) + "',datetime('now','-" + std::to_string(40 - id) + " days'))");
    }
    // Adds the delivery columns to the old table. It must run before alert 7 is saved, since that
    // row needs them; the assertion checks what the migration made of an old row.
    storage::init_db();
    ASSERT_EQ(*storage::occurrence_delivery_status(kGroup, 1), "pending");
    storage::save_occurrence({kGroup, 7, "Promoções Brasil", "Ana", "bug interrompido", "bug", std::nullopt,
                              platform::iso_utc(now - 3 * 86400), 0});
    storage::update_delivery(kGroup, 7, "pending", {{"bot", "delivered"}});
    // Both times are set by hand so that the row looks untouched for three days. They come from
    // SQLite's clock, not from the now argument.
    storage::connect().exec(
        "UPDATE occurrences SET detected_at=datetime('now','-3 days'),"
        "delivery_updated_at=datetime('now','-3 days') WHERE message_id=7");
  }

  // Inserting alerts fails as on a full disk; everything else still works.
  void refuse_alerts(bool refuse) {
    auto conn = storage::connect();
    // The trigger is part of the database file, so it also stops inserts made over the monitor's
    // connections. Updates of stored alerts still pass. Calls must alternate: creating it twice or
    // dropping it when absent is an SQL error.
    conn.exec(refuse ? "CREATE TRIGGER refuse_alerts BEFORE INSERT ON occurrences "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                     : "DROP TRIGGER refuse_alerts");
  }

  // The monitor's error file, blanks cut.
  std::string monitor_error() const {
    std::string text = read_file(data() / ".monitor_bug.error");
    // The position of the last character that is not a blank: for "abc  " it is 2, and the first 3
    // characters are kept. An empty or all-blank file gives npos and so "", meaning no error.
    auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
  }

  std::string out() const { return read_file(data() / "out.log"); }
  std::string err() const { return read_file(data() / "err.log"); }

  std::optional<StoredAlert> alert(std::int64_t chat_id, std::int64_t message_id) {
    auto conn = storage::connect();
    auto stmt = conn.prepare(
        "SELECT delivery_status, COALESCE(delivery_details,''), message, author FROM occurrences "
        "WHERE chat_id=? AND message_id=?");
    stmt.bind(1, static_cast<int64_t>(chat_id));
    stmt.bind(2, static_cast<int64_t>(message_id));
    // No row means the alert was never stored, which callers tell apart from one stored with any
    // status.
    if (!stmt.executeStep()) return std::nullopt;
    return StoredAlert{stmt.getColumn(0).getString(), stmt.getColumn(1).getString(), stmt.getColumn(2).getString(),
                       stmt.getColumn(3).getString()};
  }
  // Message ids of the stored alerts, in the order they were stored.
  std::vector<std::int64_t> alert_ids() {
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT message_id FROM occurrences ORDER BY id");
    std::vector<std::int64_t> ids;
    while (stmt.executeStep()) ids.push_back(stmt.getColumn(0).getInt64());
    return ids;
  }
  // Waits until the monitor has printed `count` alert lines in all.
  bool alerted(std::size_t count) {
    return fake::eventually([&] {
      // The log is read and counted afresh on each try, so count is the total so far, not the
      // number since the last call.
      std::string text = out();
      std::size_t seen = 0;
      for (auto at = text.find("🚨 Alerta "); at != std::string::npos; at = text.find("🚨 Alerta ", at + 1)) ++seen;
      return seen >= count;
    });
  }
  std::string checkpoint(std::int64_t chat_id) {
    return storage::get_setting(storage::last_message_scan_at_key(chat_id), "<none>");
  }

  // Texts the bot stand-in received through sendMessage, in order.
  std::vector<std::string> bot_texts() const {
    std::vector<std::string> texts;
    // Other Bot API calls are skipped. A sendMessage without a text field adds an empty string, so
    // the number of entries still matches the number of calls.
    for (const auto& request : bot_.received())
      if (request.path.find("/sendMessage") != std::string::npos)
        texts.push_back(nlohmann::json::parse(request.body).value("text", ""));
    return texts;
  }
  // Texts posted in Saved Messages, as the fake's world holds them.
  std::vector<std::string> saved_texts() const {
    std::vector<std::string> texts;
    // Read from disk at each call, because messages the fake adds never reach world_.
    const fake::Json world = fake::read_world(session());
    for (const auto& chat : world["chats"])
      if (chat["id"] == kMe)
        for (const auto& m : chat["messages"]) texts.push_back(m.value("text", ""));
    return texts;
  }
  // The path has to match ZELOR_FAKE_TDJSON_LOG as set in SetUp.
  int td_sent(const std::string& method) const { return fake::count_sent(fake::read_log(dir_.path() / "td.jsonl"), method); }
  std::vector<fake::Json> td_log() const { return fake::read_log(dir_.path() / "td.jsonl"); }

  TempDir dir_;
  BotApiPeer bot_;
  fake::Json world_;
  std::unique_ptr<platform::Child> child_;
};

}  // namespace zf::testing
