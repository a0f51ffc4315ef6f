/*
 * Reads and writes the update checker's state as text rows of the settings table, mostly through
 * get_setting and set_setting, which take the key and, for some reads, a default. Flags are kept
 * as "1" or "0", and times and versions pass through as the caller's text. Storing a check's
 * result bypasses those helpers and writes both rows over one connection, so that result and time
 * change together.
 */
#include "storage/update_store.h"

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf::storage {

UpdatePreferences update_preferences() {
  // Only the exact text "1" counts as on; any other stored text reads as off.
  return {.notify = get_setting(storage::kUpdatesNotify, storage::kUpdatesNotifyDefault) == "1",
          .automatic = get_setting(storage::kUpdatesAutomatic, storage::kUpdatesAutomaticDefault) == "1"};
}

void set_update_preferences(UpdatePreferences preferences) {
  set_setting(storage::kUpdatesNotify, preferences.notify ? "1" : "0");
  set_setting(storage::kUpdatesAutomatic, preferences.automatic ? "1" : "0");
}

std::string dismissed_update_version() { return get_setting(storage::kUpdatesDismissedVersion); }
void set_dismissed_update_version(std::string_view version) {
  set_setting(storage::kUpdatesDismissedVersion, version);
}

std::string auto_attempted_version() { return get_setting(storage::kUpdatesAutoAttempt); }
void set_auto_attempted_version(std::string_view version) { set_setting(storage::kUpdatesAutoAttempt, version); }
void set_install_message(std::string_view message) { set_setting(storage::kUpdatesInstallMessage, message); }

std::string last_scheduled_check() {
  return get_setting(storage::kUpdatesLastScheduledCheck, storage::kUpdatesLastScheduledCheckDefault);
}
void set_last_scheduled_check(std::string_view seconds) { set_setting(storage::kUpdatesLastScheduledCheck, seconds); }
std::string last_update_result() { return get_setting(storage::kUpdateLastResult); }

void store_update_result(std::string_view json, std::string_view checked_at_seconds) {
  ClosingConnection conn;
  // The first prepare opens the transaction and the destructor of conn commits it, so an exception
  // on the second row also rolls back the first.
  for (const auto& [key, value] :
       {std::pair{storage::kUpdateLastResult, json}, std::pair{storage::kUpdatesLastScheduledCheck, checked_at_seconds}}) {
    auto stmt = conn.prepare(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    stmt.bind(1, std::string(key));
    stmt.bind(2, std::string(value));
    stmt.exec();
  }
}

}  // namespace zf::storage
