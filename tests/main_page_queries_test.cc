// The main page's store reads where the page itself shows too little to
// tell: settings the page only turns into a checkbox, and the history after
// an alert that was deleted meanwhile.
#include "storage/main_page_queries.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/alert_history_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace zf::storage {
namespace {

class MainPageQueries : public testing::StoreTest {
 protected:

};

// Three reads of the same store: with no setting rows, with a row for each key in the table below,
// and with the two defaulted keys set to empty text.
TEST_F(MainPageQueries, SettingsReadEachKeyAndItsDefaultOnlyWhenTheKeyHasNoRow) {
  struct Case {
    const char* key;
    // A pointer to member ties a key to its field, so one loop can check the whole table.
    std::string MainPageSettings::*member;
  };
  const std::vector<Case> cases = {
      {"keyword", &MainPageSettings::keyword},
      {"telegram_user_id", &MainPageSettings::telegram_user_id},
      {"telegram_username", &MainPageSettings::telegram_username},
      {"onboarding_completed", &MainPageSettings::onboarding_completed},
      {"bot_token", &MainPageSettings::bot_token},
      {"bot_chat_id", &MainPageSettings::bot_chat_id},
      {"bot_username", &MainPageSettings::bot_username},
      {"native_sound", &MainPageSettings::native_sound},
      {"native_enabled", &MainPageSettings::native_enabled},
      {"updates_dismissed_version", &MainPageSettings::updates_dismissed_version},
      {"updates_install_message", &MainPageSettings::updates_install_message},
  };
  const MainPageSettings fresh = read_main_page({}).settings;
  for (const Case& c : cases) {
    // The two native_* keys read "1" when they have no row; the other fields read as empty text.
    const bool on_by_default = c.key == std::string("native_sound") || c.key == std::string("native_enabled");
    EXPECT_EQ(fresh.*c.member, on_by_default ? "1" : "") << c.key;
  }

  // The stored value contains its own key, so a field filled from another key's row fails the
  // comparison.
  for (const Case& c : cases) set_setting(c.key, std::string("valor de ") + c.key);
  const MainPageSettings stored = read_main_page({}).settings;
  for (const Case& c : cases) EXPECT_EQ(stored.*c.member, std::string("valor de ") + c.key) << c.key;

  // A row holding empty text is not a missing row: if empty counted as absent, both fields would
  // fall back to "1" here.
  set_setting("native_sound", "");
  set_setting("native_enabled", "");
  const MainPageSettings cleared = read_main_page({}).settings;
  EXPECT_EQ(cleared.native_sound, "");
  EXPECT_EQ(cleared.native_enabled, "");
}

TEST_F(MainPageQueries, HistoryAfterADeletedAlertContinuesBelowItsId) {
  {
    // The block ends this connection's life before the reads below start.
    ClosingConnection conn;
    // Ids 1 to 5 get seconds 01 to 05, so id order and time order agree.
    conn.exec("INSERT INTO occurrences(id, chat_id, message_id, chat_name, author, message, detected_at) "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
              "SELECT i, -2000, i, 'Grupo', 'Ana', 'm' || i, '2026-01-01 10:00:0' || i FROM n");
    conn.exec("DELETE FROM occurrences WHERE id = 3");
  }
  // Row 3 is gone, so the cursor has no time to continue from. The page still reports the cursor
  // in after, leaves detected_at unset, and goes on by id with 2 and 1.
  const HistoryPage page = history_page({}, 3, 10);
  ASSERT_TRUE(page.after);
  EXPECT_FALSE(page.after->detected_at);
  std::vector<std::int64_t> ids;
  for (const HistoryRow& row : page.rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(read_main_page({.before_id = 3, .history_limit = 10}).history.size(), 2u);
}

}  // namespace
}  // namespace zf::storage
