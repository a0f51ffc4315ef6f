// One alert: composed once from the message (or again from its stored row,
// for the retry and the pending pass), and its delivery record, which holds
// every rule of what is owed and what the row's state is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/alert_store.h"
#include "storage/storage.h"
#include "storage/types.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// The words stored in an alert's row: its status and its channels' results.
namespace delivery_words {
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kFailed = "failed";
// A result beginning with it is held back on purpose (alerts::kHeldByQuietHours).
inline constexpr std::string_view kHeld = "held";
inline constexpr std::string_view kBot = "bot";
inline constexpr std::string_view kDesktop = "desktop";
inline constexpr std::string_view kSavedMessages = "saved_messages";
}  // namespace delivery_words

// Everything an alert's channels send and its row stores, composed once.
struct Alert {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string keyword;  // as configured (stored)
  std::optional<std::string> matched_text;
  std::string shown_keyword;  // what the texts name: a pattern by what it matched
  std::string chat_name;
  std::string author;
  std::string message;
  std::optional<std::string> link;
  std::string text;  // the bot's and Saved Messages' text
  std::string desktop_title;
  std::string desktop_body;
};

// The alert of a matching message; `keyword` as configured, `matched` the
// text it matched.
Alert compose_alert(const telegram::Message& message, std::int64_t message_id, const telegram::MessageChat& chat,
                    const telegram::MessageSender& sender, const std::string& keyword,
                    const std::optional<std::string>& matched);
// The same alert from its stored row: a link missing there is rebuilt from
// the chat's username.
Alert stored_alert(const storage::DeliveryRecord& row);
// The row to store for an alert of `message`, its delay counted to `now`
// (seconds since the epoch).
storage::NewOccurrence occurrence_row(const Alert& alert, const telegram::Message& message, double now);

// The per-channel results of one alert, in attempt order (bot, desktop,
// saved_messages), and the rules read from them.
// Invariant: a channel appears at most once; known channels keep that order.
class AlertDelivery {
 public:
  AlertDelivery() = default;
  explicit AlertDelivery(DeliveryDetails details) : details_(std::move(details)) {}

  // The channels the configuration asks for (the bot when it has a usable
  // target; the desktop for "ambos" and "desktop"; Saved Messages for
  // "ambos" and "salvos"), in attempt order, less those settled already.
  std::vector<std::string_view> owed(std::string_view notification_mode, bool bot_usable) const;
  // Recorded as delivered.
  bool delivered(std::string_view channel) const;
  // Delivered, or held back by the quiet hours: nothing left to send.
  bool settled(std::string_view channel) const;
  // The bot's result begins with "failed".
  bool bot_failed() const;
  // Sets `channel`'s result in place, or where the attempt order puts it.
  void set(std::string_view channel, std::string result);
  // "delivered" when every recorded channel delivered or was held back (and
  // there is one), "partial" when one delivered, else "failed".
  std::string_view state() const;

  const DeliveryDetails& details() const { return details_; }

 private:
  DeliveryDetails details_;
};

}  // namespace zf::monitor
