/*
 * Turns stored settings, message fields and exceptions into the plain values the pipeline works
 * with, keeping no state between calls. Matcher rules are built by filtering the configured words
 * through the matcher's own refusal check, then joining the per-keyword rows onto them. Refusals
 * are handed back as notices instead of thrown, so one bad entry doesn't cost the remaining rules.
 */
#include "monitor/message_rules.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "alerts/alert_rules.h"
#include "alerts/telegram_bot_api.h"
#include "platform/time_text.h"
#include "telegram/telegram_errors.h"

namespace zf::monitor {

std::string sender_name(const telegram::MessageSender& sender) {
  std::string name;
  for (const auto& part : {sender.first_name, sender.last_name}) {
    if (!part || part->empty()) continue;
    if (!name.empty()) name += " ";
    name += *part;
  }
  // An empty title passes through here and still ends as "Desconhecido" below.
  if (name.empty() && sender.title) name = *sender.title;
  return name.empty() ? "Desconhecido" : name;
}

std::string chat_name(const telegram::MessageChat& chat, std::int64_t chat_id) {
  if (chat.title && !chat.title->empty()) return *chat.title;
  return std::to_string(chat_id);
}

std::int64_t delay_seconds(std::int64_t message_date, double now) {
  double delay = now - static_cast<double>(message_date);
  // With message_date 100, a now of 103.9 gives 3 and a now of 99.5 gives 0.
  if (delay <= 0) return 0;
  return static_cast<std::int64_t>(std::trunc(delay));
}

alerts::MatchRules match_rules(std::string_view keywords, const storage::MatchSettings& settings,
                               std::vector<std::string>& refused) {
  auto accepted = [&](const std::string& item) {
    auto notice = alerts::keyword_refusal(item);
    if (notice) refused.push_back(*notice);
    return !notice;
  };
  auto words = [&](std::string_view text) {
    std::vector<std::string> kept;
    for (std::string& item : alerts::rule_keywords(text))
      if (accepted(item)) kept.push_back(std::move(item));
    return kept;
  };
  alerts::MatchRules rules;
  rules.exclusions = words(settings.exclusions);
  rules.ignore_accents = settings.ignore_accents;
  for (std::string& keyword : alerts::rule_keywords(keywords)) {
    if (!accepted(keyword)) continue;
    alerts::KeywordRule rule{std::move(keyword), {}, {}};
    // Compares with rule.keyword because `keyword` was moved from above. The match is exact, and
    // the first row found wins.
    auto own = std::find_if(settings.keyword_rules.begin(), settings.keyword_rules.end(),
                            [&](const storage::KeywordRuleRow& row) { return row.keyword == rule.keyword; });
    if (own != settings.keyword_rules.end()) {
      // An unlimited keyword leaves chat_ids empty, so passing on an empty limited list would make
      // the two indistinguishable.
      if (own->chats_limited && own->chat_ids.empty()) continue;
      rule.exclusions = words(own->exclusions);
      if (own->chats_limited) rule.chat_ids = own->chat_ids;
    }
    rules.keywords.push_back(std::move(rule));
  }
  return rules;
}

// Without configured hours the answer is false. `minute` is hour * 60 + minute, so 22:30 is 1350.
bool quiet_at(const std::optional<storage::QuietHours>& hours, int minute) {
  return hours && alerts::in_quiet_window(hours->start_minute, hours->end_minute, minute);
}

// The first cast that fits decides the name, so a derived type has to be tested before its base.
// Standard file and stream failures derive from std::system_error and become "OSError"; whatever
// fits no test becomes "RuntimeError".
std::string error_type_name(const std::exception& error) {
  if (auto* telegram_error = dynamic_cast<const telegram::TelegramError*>(&error))
    return std::string(telegram_error->type_name());
  if (dynamic_cast<const alerts::BotAPIError*>(&error)) return "BotAPIError";
  if (dynamic_cast<const alerts::HttpStatusError*>(&error)) return "HTTPError";
  if (dynamic_cast<const alerts::ConnectionError*>(&error)) return "ConnectionError";
  if (dynamic_cast<const alerts::TimeoutError*>(&error)) return "TimeoutError";
  if (dynamic_cast<const alerts::OtherNetworkError*>(&error)) return "NetworkError";
  if (dynamic_cast<const alerts::NetworkFailure*>(&error)) return "NetworkError";
  if (dynamic_cast<const alerts::JsonDecodeError*>(&error)) return "JSONDecodeError";
  if (dynamic_cast<const alerts::InvalidAnswerError*>(&error)) return "InvalidAnswerError";
  if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
  if (dynamic_cast<const std::system_error*>(&error)) return "OSError";
  return "RuntimeError";
}

}  // namespace zf::monitor
