// Every key of the settings table, and the default a reader assumes when the
// key has no row. A key stored as the empty text reads as empty, never as the
// default. Keys are never deleted; writing "" clears a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zf::storage {

// Telegram account. Empty API values mean: use the environment instead.
inline constexpr std::string_view kTelegramApiId = "telegram_api_id";
inline constexpr std::string_view kTelegramApiHash = "telegram_api_hash";
inline constexpr std::string_view kTelegramPhone = "telegram_phone";
inline constexpr std::string_view kTelegramPhoneCodeHash = "telegram_phone_code_hash";
inline constexpr std::string_view kTelegramUserId = "telegram_user_id";
inline constexpr std::string_view kTelegramUsername = "telegram_username";
inline constexpr std::string_view kOnboardingCompleted = "onboarding_completed";

// Keywords separated by ";", "," or line feeds, in order of preference.
inline constexpr std::string_view kKeyword = "keyword";

// Rules beside the keywords (storage/rules_store.h). Words that cancel an
// alert, separated like the keywords.
inline constexpr std::string_view kExclusionWords = "exclusion_words";
inline constexpr std::string_view kIgnoreAccents = "ignore_accents";
inline constexpr std::string_view kIgnoreAccentsDefault = "0";
// "HH:MM" local time; either one empty: no quiet hours.
inline constexpr std::string_view kQuietHoursStart = "quiet_hours_start";
inline constexpr std::string_view kQuietHoursEnd = "quiet_hours_end";
// A counter moved by every write of a rule the matcher is built from.
inline constexpr std::string_view kRulesRevision = "rules_revision";

// The user's own bot.
inline constexpr std::string_view kBotToken = "bot_token";
inline constexpr std::string_view kBotChatId = "bot_chat_id";
inline constexpr std::string_view kBotUsername = "bot_username";
// The end of Telegram's flood wait for one bot, in seconds since the epoch:
// this prefix and the bot's id. No call with that bot's token goes out before.
inline constexpr std::string_view kBotFloodWaitUntilPrefix = "bot_flood_wait_until:";
inline std::string bot_flood_wait_until_key(std::string_view bot) {
  return std::string(kBotFloodWaitUntilPrefix) + std::string(bot);
}

// Monitor state, written by the monitor and the dashboard.
inline constexpr std::string_view kMonitorEnabled = "monitor_enabled";
inline constexpr std::string_view kMonitorEnabledDefault = "1";
inline constexpr std::string_view kMonitorLastError = "monitor_last_error";
inline constexpr std::string_view kMonitorNotificationError = "monitor_notification_error";
// Seconds since the epoch; "0" or empty means not connected.
inline constexpr std::string_view kMonitorConnectionHeartbeat = "monitor_connection_heartbeat";

// Catch-up checkpoint of one chat: this prefix and the chat id in decimal.
inline constexpr std::string_view kLastMessageScanAtPrefix = "last_message_scan_at:";
inline std::string last_message_scan_at_key(std::int64_t chat_id) {
  return std::string(kLastMessageScanAtPrefix) + std::to_string(chat_id);
}

// Notes between the launcher and the tray.
inline constexpr std::string_view kOpenDashboardOnce = "open_dashboard_once";
inline constexpr std::string_view kStartupConfigured = "startup_configured";
// Recorded for inspection only; the system is asked for the real state.
inline constexpr std::string_view kStartupEnabled = "startup_enabled";

// Desktop notifications.
inline constexpr std::string_view kNativeEnabled = "native_enabled";
inline constexpr std::string_view kNativeEnabledDefault = "1";
inline constexpr std::string_view kNativeSound = "native_sound";
inline constexpr std::string_view kNativeSoundDefault = "1";
// Recorded for inspection only.
inline constexpr std::string_view kNativeNotificationStatus = "native_notification_status";

// Updates.
inline constexpr std::string_view kUpdatesNotify = "updates_notify";
inline constexpr std::string_view kUpdatesNotifyDefault = "0";
inline constexpr std::string_view kUpdatesAutomatic = "updates_automatic";
inline constexpr std::string_view kUpdatesAutomaticDefault = "0";
inline constexpr std::string_view kUpdatesDismissedVersion = "updates_dismissed_version";
inline constexpr std::string_view kUpdatesAutoAttempt = "updates_auto_attempt";
inline constexpr std::string_view kUpdatesInstallMessage = "updates_install_message";
// Seconds since the epoch of the last check.
inline constexpr std::string_view kUpdatesLastScheduledCheck = "updates_last_scheduled_check";
inline constexpr std::string_view kUpdatesLastScheduledCheckDefault = "0";
// JSON of the last check; empty reads as a check that never ran.
inline constexpr std::string_view kUpdateLastResult = "update_last_result";

}  // namespace zf::storage
