#include "monitor/alert.h"

#include <algorithm>
#include <iterator>

#include "alerts/alert_rules.h"
#include "alerts/alert_texts.h"
#include "monitor/message_rules.h"
#include "platform/time_text.h"

namespace zf::monitor {

namespace words = delivery_words;

namespace {

std::string shown(const std::string& keyword, const std::optional<std::string>& matched) {
  return alerts::is_pattern(keyword) && matched && !matched->empty() ? *matched : keyword;
}

void compose_texts(Alert& alert) {
  alert.shown_keyword = shown(alert.keyword, alert.matched_text);
  alert.text = alerts::alert_text({alert.shown_keyword, alert.chat_name, alert.author, alert.message, alert.link});
  alert.desktop_title = alerts::notification_title(alert.shown_keyword);
  alert.desktop_body = alerts::notification_body(alert.author, alert.message);
}

std::optional<std::string_view> username_of(const std::optional<std::string>& username) {
  if (username) return std::string_view(*username);
  return std::nullopt;
}

}  // namespace

Alert compose_alert(const telegram::Message& message, std::int64_t message_id, const telegram::MessageChat& chat,
                    const telegram::MessageSender& sender, const std::string& keyword,
                    const std::optional<std::string>& matched) {
  Alert alert;
  alert.chat_id = message.chat_id;
  alert.message_id = message_id;
  alert.keyword = keyword;
  alert.matched_text = matched;
  alert.chat_name = chat_name(chat, message.chat_id);
  alert.author = sender_name(sender);
  alert.message = message.text.value_or("");
  alert.link = alerts::telegram_message_link(message.chat_id, message_id, username_of(chat.username));
  compose_texts(alert);
  return alert;
}

Alert stored_alert(const storage::DeliveryRecord& row) {
  Alert alert;
  alert.chat_id = row.chat_id;
  alert.message_id = row.message_id;
  alert.keyword = storage::keyword_or_default(row.keyword);
  alert.matched_text = row.matched_text;
  alert.chat_name = row.chat_name;
  alert.author = row.author;
  alert.message = row.message;
  alert.link = row.message_link;
  if (!alert.link || alert.link->empty())
    alert.link = alerts::telegram_message_link(row.chat_id, row.message_id, username_of(row.username));
  compose_texts(alert);
  return alert;
}

storage::NewOccurrence occurrence_row(const Alert& alert, const telegram::Message& message, double now) {
  std::optional<std::int64_t> sender_id;
  if (message.sender_id != 0) sender_id = message.sender_id;
  return {alert.chat_id,    alert.message_id, alert.chat_name, alert.author,
          alert.message,    alert.keyword,    alert.link,      platform::iso_utc(message.date),
          delay_seconds(message.date, now), sender_id, alert.matched_text};
}

std::vector<std::string_view> AlertDelivery::owed(std::string_view mode, bool bot_usable) const {
  std::vector<std::string_view> owed;
  if (bot_usable) owed.push_back(words::kBot);
  if (mode == "ambos" || mode == "desktop") owed.push_back(words::kDesktop);
  if (mode == "ambos" || mode == "salvos") owed.push_back(words::kSavedMessages);
  std::erase_if(owed, [&](std::string_view channel) { return settled(channel); });
  return owed;
}

bool AlertDelivery::delivered(std::string_view channel) const {
  for (const auto& [name, result] : details_)
    if (name == channel) return result == words::kDelivered;
  return false;
}

bool AlertDelivery::settled(std::string_view channel) const {
  for (const auto& [name, result] : details_)
    if (name == channel) return result == words::kDelivered || result == alerts::kHeldByQuietHours;
  return false;
}

bool AlertDelivery::bot_failed() const {
  for (const auto& [channel, result] : details_)
    if (channel == words::kBot) return result.starts_with(words::kFailed);
  return false;
}

void AlertDelivery::set(std::string_view channel, std::string result) {
  static constexpr std::string_view kOrder[] = {words::kBot, words::kDesktop, words::kSavedMessages};
  auto rank = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(std::begin(kOrder), std::end(kOrder), name) - std::begin(kOrder));
  };
  auto at = details_.begin();
  for (; at != details_.end(); ++at) {
    if (at->first == channel) {
      at->second = std::move(result);
      return;
    }
    if (rank(at->first) > rank(channel)) break;
  }
  details_.emplace(at, std::string(channel), std::move(result));
}

std::string_view AlertDelivery::state() const {
  std::size_t delivered = 0, held = 0;
  for (const auto& entry : details_) {
    if (entry.second == words::kDelivered) ++delivered;
    // Held back on purpose (the quiet hours): neither delivered nor failed.
    else if (entry.second.starts_with(words::kHeld)) ++held;
  }
  if (!details_.empty() && delivered + held == details_.size()) return words::kDelivered;
  if (delivered > 0) return words::kPartial;
  return words::kFailed;
}

}  // namespace zf::monitor
