#include "storage/settings_store.h"

#include <cstdio>

#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

bool is_on(std::string_view key, std::string_view default_value) { return get_setting(key, default_value) == "1"; }

void write_all(std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  ClosingConnection conn;
  for (const auto& [key, value] : values) {
    auto stmt = conn.prepare(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    stmt.bind(1, std::string(key));
    stmt.bind(2, std::string(value));
    stmt.exec();
  }
}

}  // namespace

std::string keywords() { return get_setting(settings::kKeyword); }
void set_keywords(std::string_view text) { set_setting(settings::kKeyword, text); }

std::string account_user_id() { return get_setting(settings::kTelegramUserId); }

void record_account(const Account& account) {
  write_all({{settings::kTelegramUserId, account.user_id}, {settings::kTelegramUsername, account.handle}});
}

void mark_onboarding_completed() { set_setting(settings::kOnboardingCompleted, "1"); }

Credentials stored_credentials() {
  return {get_setting(settings::kTelegramApiId), get_setting(settings::kTelegramApiHash),
          get_setting(settings::kTelegramPhone)};
}

void save_credentials(const Credentials& c) {
  write_all({{settings::kTelegramApiId, c.api_id},
             {settings::kTelegramApiHash, c.api_hash},
             {settings::kTelegramPhone, c.phone}});
}

void save_phone(std::string_view phone) { set_setting(settings::kTelegramPhone, phone); }
void save_login_token(std::string_view token) { set_setting(settings::kTelegramPhoneCodeHash, token); }

BotSettings stored_bot() {
  return {get_setting(settings::kBotToken), get_setting(settings::kBotChatId), get_setting(settings::kBotUsername)};
}

void save_bot(const BotSettings& bot) {
  write_all({{settings::kBotToken, bot.token}, {settings::kBotChatId, bot.chat_id}, {settings::kBotUsername, bot.username}});
}

void clear_bot() { save_bot({}); }

bool monitoring_enabled() { return is_on(settings::kMonitorEnabled, settings::kMonitorEnabledDefault); }
void set_monitoring_enabled(bool enabled) { set_setting(settings::kMonitorEnabled, enabled ? "1" : "0"); }

void set_monitor_error(std::string_view text) { set_setting(settings::kMonitorLastError, text); }
void set_notification_error(std::string_view text) { set_setting(settings::kMonitorNotificationError, text); }

void record_heartbeat(std::optional<double> seconds) {
  char text[64] = "0";
  if (seconds) std::snprintf(text, sizeof text, "%.6f", *seconds);
  set_setting(settings::kMonitorConnectionHeartbeat, text);
}

MonitorStatus monitor_status() {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT key, value FROM settings WHERE key IN (?, ?, ?)");
  stmt.bind(1, std::string(settings::kMonitorLastError));
  stmt.bind(2, std::string(settings::kMonitorNotificationError));
  stmt.bind(3, std::string(settings::kMonitorConnectionHeartbeat));
  MonitorStatus status;
  while (stmt.executeStep()) {
    std::string key = stmt.getColumn(0).getString();
    std::string value = stmt.getColumn(1).getString();
    if (key == settings::kMonitorLastError) status.last_error = value;
    else if (key == settings::kMonitorNotificationError) status.notification_error = value;
    else status.heartbeat = value;
  }
  return status;
}

bool open_dashboard_once() { return is_on(settings::kOpenDashboardOnce, ""); }
void set_open_dashboard_once(bool open) { set_setting(settings::kOpenDashboardOnce, open ? "1" : ""); }
bool startup_configured() { return is_on(settings::kStartupConfigured, ""); }
void set_startup_configured(bool configured) { set_setting(settings::kStartupConfigured, configured ? "1" : ""); }
void record_startup_enabled(bool enabled) { set_setting(settings::kStartupEnabled, enabled ? "1" : "0"); }

bool native_notifications_on() { return is_on(settings::kNativeEnabled, settings::kNativeEnabledDefault); }
void set_native_notifications(bool on) { set_setting(settings::kNativeEnabled, on ? "1" : "0"); }
bool native_sound_on() { return is_on(settings::kNativeSound, settings::kNativeSoundDefault); }
void set_native_sound(bool on) { set_setting(settings::kNativeSound, on ? "1" : "0"); }

void record_notification_status(std::string_view status) noexcept {
  try {
    set_setting(settings::kNativeNotificationStatus, status);
  } catch (...) {
  }
}

}  // namespace zf::storage
