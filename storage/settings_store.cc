/*
 * Turns named questions and updates into reads and upserts of text rows in the settings table.
 * Single keys go through get_setting, set_setting and raise_setting, each with its own connection,
 * while groups that must change together go through write_all. Switches are stored as text and
 * read back through is_on, which supplies the default for a key without a row.
 */
#include "storage/settings_store.h"

#include <cstdio>

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

// Only the exact text "1" is on. With a default of "1", a key without a row reads as on, but one
// stored as "" reads as off.
bool is_on(std::string_view key, std::string_view default_value) { return get_setting(key, default_value) == "1"; }

// The first prepare opens the transaction and the later ones join it; the connection's destructor
// commits them together. If a statement throws, the rows already written are rolled back.
void write_all(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  ClosingConnection conn;
  for (const auto& [key, value] : values) {
    // Scoped to the loop body, so each statement is finalized before the connection commits.
    auto stmt = conn.prepare(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    stmt.bind(1, std::string(key));
    stmt.bind(2, std::string(value));
    stmt.exec();
  }
}

}  // namespace

std::string keywords() { return get_setting(storage::kKeyword); }
void set_keywords(std::string_view text) { set_setting(storage::kKeyword, text); }

std::string account_user_id() { return get_setting(storage::kTelegramUserId); }

void record_account(const Account& account) {
  write_all({{storage::kTelegramUserId, account.user_id}, {storage::kTelegramUsername, account.handle}});
}

void mark_onboarding_completed() { set_setting(storage::kOnboardingCompleted, "1"); }

Credentials stored_credentials() {
  return {get_setting(storage::kTelegramApiId), get_setting(storage::kTelegramApiHash),
          get_setting(storage::kTelegramPhone)};
}

void save_credentials(const Credentials& c) {
  write_all({{storage::kTelegramApiId, c.api_id},
             {storage::kTelegramApiHash, c.api_hash},
             {storage::kTelegramPhone, c.phone}});
}

void save_phone(std::string_view phone) { set_setting(storage::kTelegramPhone, phone); }
void save_login_token(std::string_view token) { set_setting(storage::kTelegramPhoneCodeHash, token); }

BotSettings stored_bot() {
  return {get_setting(storage::kBotToken), get_setting(storage::kBotChatId), get_setting(storage::kBotUsername)};
}

void save_bot(const BotSettings& bot) {
  write_all({{storage::kBotToken, bot.token}, {storage::kBotChatId, bot.chat_id}, {storage::kBotUsername, bot.username}});
}

// Overwrites the three values with empty text instead of deleting rows, after which
// BotSettings::saved() is false. A flood wait recorded for the bot has its own key and stays.
void clear_bot() { save_bot({}); }

bool monitoring_enabled() { return is_on(storage::kMonitorEnabled, storage::kMonitorEnabledDefault); }
void set_monitoring_enabled(bool enabled) { set_setting(storage::kMonitorEnabled, enabled ? "1" : "0"); }

void set_monitor_error(std::string_view text) { set_setting(storage::kMonitorLastError, text); }
void set_notification_error(std::string_view text) { set_setting(storage::kMonitorNotificationError, text); }

void record_heartbeat(std::optional<double> seconds) {
  char text[64] = "0";
  // Fixed notation with six decimals, never an exponent: 1700000000.5 is stored as
  // "1700000000.500000". Without a value the buffer keeps its initial "0".
  if (seconds) std::snprintf(text, sizeof text, "%.6f", *seconds);
  set_setting(storage::kMonitorConnectionHeartbeat, text);
}

MonitorStatus monitor_status() {
  ClosingConnection conn;
  // One statement sees one state of the table, so the three values belong together. A key without
  // a row returns nothing and leaves its field empty.
  auto stmt = conn.prepare("SELECT key, value FROM settings WHERE key IN (?, ?, ?)");
  stmt.bind(1, std::string(storage::kMonitorLastError));
  stmt.bind(2, std::string(storage::kMonitorNotificationError));
  stmt.bind(3, std::string(storage::kMonitorConnectionHeartbeat));
  MonitorStatus status;
  while (stmt.executeStep()) {
    std::string key = stmt.getColumn(0).getString();
    std::string value = stmt.getColumn(1).getString();
    if (key == storage::kMonitorLastError) status.last_error = value;
    else if (key == storage::kMonitorNotificationError) status.notification_error = value;
    else status.heartbeat = value;
  }
  return status;
}

bool open_dashboard_once() { return is_on(storage::kOpenDashboardOnce, ""); }
void set_open_dashboard_once(bool open) { set_setting(storage::kOpenDashboardOnce, open ? "1" : ""); }
bool startup_configured() { return is_on(storage::kStartupConfigured, ""); }
void set_startup_configured(bool configured) { set_setting(storage::kStartupConfigured, configured ? "1" : ""); }
void record_startup_enabled(bool enabled) { set_setting(storage::kStartupEnabled, enabled ? "1" : "0"); }

bool native_notifications_on() { return is_on(storage::kNativeEnabled, storage::kNativeEnabledDefault); }
void set_native_notifications(bool on) { set_setting(storage::kNativeEnabled, on ? "1" : "0"); }
bool native_sound_on() { return is_on(storage::kNativeSound, storage::kNativeSoundDefault); }
void set_native_sound(bool on) { set_setting(storage::kNativeSound, on ? "1" : "0"); }

void record_notification_status(std::string_view status) noexcept {
  // set_setting can throw while opening, writing or committing, and an exception leaving a
  // noexcept function would end the process.
  try {
    set_setting(storage::kNativeNotificationStatus, status);
  } catch (...) {
  }
}

std::string bot_flood_wait_until(std::string_view bot) { return get_setting(bot_flood_wait_until_key(bot)); }

// The bot is part of the key, so each has its own wait. With 1000 stored and a ceiling of 2000, an
// `until` of 900 changes nothing and 1200 replaces it; a stored 5000 is above the ceiling, so even
// 900 replaces it.
void raise_bot_flood_wait(std::string_view bot, double until, double ceiling) {
  raise_setting(bot_flood_wait_until_key(bot), until, ceiling);
}

}  // namespace zf::storage
