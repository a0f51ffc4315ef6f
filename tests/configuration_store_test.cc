/*
 * Checks that changes to the chosen chats and the restorable settings apply whole or not at all.
 * SetUp seeds the database over its own SQLite connection once the base fixture is ready; the
 * tests then go through the storage functions and read the result back with read_backup_content().
 */
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "storage/backup_store.h"
#include "storage/chats_store.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace zf::storage {
namespace {

class ConfigurationStore : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SQLite::Database db(db_path(), SQLite::OPEN_READWRITE);
    // Chat -1 starts chosen, so a replacement that fails has an earlier choice to lose.
    db.exec("INSERT INTO chats(chat_id,name,selected) VALUES(-1,'Um',1),(-2,'Dois',0),(5,'Cinco',0)");
    // Choosing chat 5 fails, after the chats before it were written.
    db.exec(
        "CREATE TRIGGER refuse_five BEFORE UPDATE OF selected ON chats WHEN NEW.chat_id = 5 AND NEW.selected = 1 "
        "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
    set_keywords("antigo");
  }
  std::vector<std::int64_t> chosen() { return read_backup_content().chosen_chats; }
};

TEST_F(ConfigurationStore, AChoiceThatFailsHalfWayChangesNothing) {
  EXPECT_THROW(replace_chosen_chats({-2, 5}), SQLite::Exception);
  EXPECT_EQ(std::vector<std::int64_t>{-1}, chosen());

  EXPECT_THROW(restore_configuration({{"keyword", "novo"}}, {-2, 5}), SQLite::Exception);
  EXPECT_EQ("antigo", keywords());
  EXPECT_EQ(std::vector<std::int64_t>{-1}, chosen());

  // Chat 404 has no row: it is left out without an error and the two known chats are still chosen.
  replace_chosen_chats({-2, -1, 404});
  EXPECT_EQ((std::vector<std::int64_t>{-2, -1}), chosen());
}

TEST_F(ConfigurationStore, ARestoreWritesOnlyTheRestorableSettings) {
  record_account({"42", "@ana"});
  save_bot({"1:x", "7", "meu_bot"});
  // The account id 9 and the monitor flag 0 are passed in but must not be written: the id stays 42
  // and monitoring stays on.
  restore_configuration({{"keyword", "novo"}, {"monitor_enabled", "0"}, {"telegram_user_id", "9"}}, {-2});
  EXPECT_EQ("novo", keywords());
  EXPECT_TRUE(monitoring_enabled());
  EXPECT_EQ("42", account_user_id());

  BackupContent content = read_backup_content();
  EXPECT_EQ((SettingValues{{"keyword", "novo"}, {"bot_token", "1:x"}, {"bot_chat_id", "7"}}), content.settings);
  EXPECT_EQ(std::vector<std::int64_t>{-2}, content.chosen_chats);
  EXPECT_EQ("@ana", content.account_handle);
}

}  // namespace
}  // namespace zf::storage
