// The update checker's stored state: the user's two preferences, the last
// check and its result, and what the automatic installation has done.
#pragma once

#include <string>
#include <string_view>

namespace zf::storage {

struct UpdatePreferences {
  bool notify = false;
  bool automatic = false;
};
UpdatePreferences update_preferences();
void set_update_preferences(UpdatePreferences preferences);

// The version the user asked not to be told about again ("" for none).
std::string dismissed_update_version();
void set_dismissed_update_version(std::string_view version);

// The version last started automatically, so each starts once.
std::string auto_attempted_version();
void set_auto_attempted_version(std::string_view version);
void set_install_message(std::string_view message);

// The last check's time as stored (seconds since the epoch as text; "0"
// when none), and the JSON of its result ("" when none).
std::string last_scheduled_check();
void set_last_scheduled_check(std::string_view seconds);
std::string last_update_result();
// The result and the time of its check, in one transaction.
void store_update_result(std::string_view json, std::string_view checked_at_seconds);

}  // namespace zf::storage
