#include "storage/settings_store.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "storage/alert_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/store_fixture.h"
#include "tests/test_support.h"

namespace zf::storage {
namespace {

using SettingsStore = testing::StoreTest;

TEST_F(SettingsStore, DefaultsHoldUntilAValueIsStoredAndAnEmptyValueIsNotTheDefault) {
  EXPECT_TRUE(monitoring_enabled());
  EXPECT_TRUE(native_notifications_on());
  EXPECT_TRUE(native_sound_on());
  EXPECT_FALSE(open_dashboard_once());
  set_monitoring_enabled(false);
  set_native_sound(false);
  set_open_dashboard_once(true);
  EXPECT_FALSE(monitoring_enabled());
  EXPECT_FALSE(native_sound_on());
  EXPECT_TRUE(open_dashboard_once());
  // A stored empty string counts as a value: the switch reads as off and does not fall back to its
  // default of on.
  set_setting("monitor_enabled", "");
  EXPECT_FALSE(monitoring_enabled());
  EXPECT_EQ("BUG", keyword_or_default(keywords()));
  set_keywords("cupom; frete");
  EXPECT_EQ("cupom; frete", keyword_or_default(keywords()));
}

TEST_F(SettingsStore, TheBotAndTheAccountAreWrittenWhole) {
  save_bot({"123:abc", "42", "meu_bot"});
  EXPECT_TRUE(stored_bot().saved());
  EXPECT_EQ("meu_bot", stored_bot().username);
  clear_bot();
  const BotSettings cleared = stored_bot();
  EXPECT_FALSE(cleared.saved());
  EXPECT_EQ("", cleared.token + cleared.chat_id + cleared.username);
  // A token without a chat id is not yet a saved bot.
  EXPECT_FALSE(BotSettings({"123:abc", "", ""}).saved());

  record_account({"700", "Final 4321"});
  EXPECT_EQ("700", account_user_id());
  EXPECT_EQ("Final 4321", get_setting("telegram_username"));
}

TEST_F(SettingsStore, MonitorStatusReadsWhatTheMonitorWrote) {
  EXPECT_EQ("", monitor_status().heartbeat);
  record_heartbeat(1767323045.25);
  set_monitor_error("Sem conexão");
  MonitorStatus status = monitor_status();
  // The heartbeat is stored as text with six decimals.
  EXPECT_EQ("1767323045.250000", status.heartbeat);
  EXPECT_EQ("Sem conexão", status.last_error);
  EXPECT_EQ("", status.notification_error);
  record_heartbeat(std::nullopt);
  // No heartbeat is written as "0", which stays distinct from the empty text of a monitor that
  // never wrote one.
  EXPECT_EQ("0", monitor_status().heartbeat);
}

}  // namespace
}  // namespace zf::storage
