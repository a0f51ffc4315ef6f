// The monitor's decisions about messages that need neither Telegram, the
// store nor the clock: a chat's and a sender's names, a message's delay, the
// matcher's rules from the settings, the quiet hours' minute and the names
// of failures. The delivery rules are the alert's
// (monitor/alert.h). Times are seconds since the epoch (UTC).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/keyword_matcher.h"
#include "storage/rules_store.h"
#include "storage/types.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// First and last name joined, else the title, else "Desconhecido".
std::string sender_name(const telegram::MessageSender& sender);
// The title, or the chat id in decimal when it has none.
std::string chat_name(const telegram::MessageChat& chat, std::int64_t chat_id);

// Whole seconds from `message_date` to `now`, cut toward zero; 0 when the
// date lies in the future.
std::int64_t delay_seconds(std::int64_t message_date, double now);

// The matcher's rules: the configured keywords (rule_keywords) in order,
// each with its own exclusions and chats from `settings`; a keyword limited
// to chats of which none is left chosen is left out. A keyword or exclusion
// the matcher would refuse is left out too, its notice added to `refused`.
alerts::MatchRules match_rules(std::string_view keywords, const storage::MatchSettings& settings,
                               std::vector<std::string>& refused);

// Whether `minute` (local, after midnight) falls in the quiet hours.
bool quiet_at(const std::optional<storage::QuietHours>& hours, int minute);

// The stable name of a failure's type, for "failed: " details.
std::string error_type_name(const std::exception& error);

}  // namespace zf::monitor
