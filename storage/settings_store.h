// Named operations on the settings table. Callers above storage/ ask for a
// fact ("is monitoring enabled?", "the stored bot") instead of a key, so each
// key, its default and its spelling live only here and in settings_keys.h.
// Every operation opens its own connection; the ones writing several keys do
// so in one transaction, so another process never reads half of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/alert_store.h"  // kDefaultKeyword, keyword_or_default

namespace zf::storage {

// The keywords as stored ("" when unset).
std::string keywords();
void set_keywords(std::string_view text);

// The connected account: "" without one.
std::string account_user_id();
struct Account {
  std::string user_id;
  std::string handle;  // as the use that records it shows it
};
// Writes the user id and the handle together.
void record_account(const Account& account);
void mark_onboarding_completed();

// API credentials and phone as the user saved them ("" = use the environment).
struct Credentials {
  std::string api_id, api_hash, phone;
};
Credentials stored_credentials();
void save_credentials(const Credentials& credentials);
void save_phone(std::string_view phone);
void save_login_token(std::string_view token);

// The user's own bot as saved on the dashboard.
struct BotSettings {
  std::string token, chat_id, username;
  // A token and a chat are both saved.
  bool saved() const { return !token.empty() && !chat_id.empty(); }
};
BotSettings stored_bot();
// Token, chat and username together.
void save_bot(const BotSettings& bot);
void clear_bot();

// Whether the user wants the monitor running (default on).
bool monitoring_enabled();
void set_monitoring_enabled(bool enabled);

// The monitor's state as the dashboard's /status reads it.
void set_monitor_error(std::string_view text);        // "" clears
void set_notification_error(std::string_view text);   // "" clears
// Seconds since the epoch of the last healthy connection; absent writes "0"
// (not connected).
void record_heartbeat(std::optional<double> seconds);
struct MonitorStatus {
  std::string last_error, notification_error, heartbeat;
};
// All three in one read.
MonitorStatus monitor_status();

// Notes between the launcher and the tray.
bool open_dashboard_once();
void set_open_dashboard_once(bool open);
bool startup_configured();
void set_startup_configured(bool configured);
void record_startup_enabled(bool enabled);

// Desktop notifications.
bool native_notifications_on();
void set_native_notifications(bool on);
bool native_sound_on();
void set_native_sound(bool on);
// For inspection only; a failure to record is ignored.
void record_notification_status(std::string_view status) noexcept;

// The end of Telegram's flood wait for one bot (its id), as stored: seconds
// since the epoch as text, "" when none.
std::string bot_flood_wait_until(std::string_view bot);
// Moves it to `until` unless a later end is stored; a stored end past
// `ceiling` counts as none (see raise_setting).
void raise_bot_flood_wait(std::string_view bot, double until, double ceiling);

}  // namespace zf::storage
