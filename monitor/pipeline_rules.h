// The monitor pipeline's decisions that need neither Telegram nor the clock:
// identity text, names, times, the catch-up window, the bot target and the
// records the retry sends again. Times are seconds since the epoch (UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/types.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// "@" and the username; otherwise "+" and the phone's digits with all but
// the last four masked by "*"; "+" alone without a phone.
std::string account_handle(const std::optional<std::string>& username, const std::optional<std::string>& phone);

// First and last name joined, else the title, else "Desconhecido".
std::string sender_name(const telegram::MessageSender& sender);
// The title, or the chat id in decimal when it has none.
std::string chat_name(const telegram::MessageChat& chat, std::int64_t chat_id);

// Whole seconds from `message_date` to `now`, cut toward zero; 0 when the
// date lies in the future.
std::int64_t delay_seconds(std::int64_t message_date, double now);

// YYYY-MM-DDTHH:MM:SS+00:00.
std::string iso_utc(std::int64_t seconds);
// The same with six fractional digits when the fraction is not zero.
std::string iso_utc(double seconds);
// An ISO 8601 date or date-time ("T" or a blank between, optional fraction,
// "Z" or an offset; none counts as UTC); absent when it cannot be read.
std::optional<double> parse_iso_time(std::string_view text);

// The catch-up checkpoint of a chat: its setting when not empty, else the
// newest stored alert date; read as a time, else `scan_start` minus 12 hours.
double catch_up_checkpoint(const std::string& setting, const std::optional<std::string>& latest_alert_date,
                           double scan_start);
// Of a chat's history (newest first) the messages dated at or after
// `checkpoint`, oldest first; the first message before it ends the
// collection. The checkpoint's own second is read again: a message of that
// second may have arrived after the one handled, and what was stored already
// is not delivered again.
std::vector<telegram::Message> catch_up_messages(const std::vector<telegram::Message>& newest_first,
                                                 double checkpoint);
// Where the chat's checkpoint stands once the history read is handled: the
// newest date it held, on Telegram's clock (a message sent after the read is
// dated no earlier), or `checkpoint` when it held nothing newer.
double catch_up_resume_point(const std::vector<telegram::Message>& newest_first, double checkpoint);

struct BotTarget {
  std::string token;
  std::string chat_id;
  bool usable() const { return !token.empty() && !chat_id.empty(); }
};
// bot_token, else ZELOR_BOT_TOKEN trimmed; bot_chat_id, else
// telegram_user_id when a token exists. Reads the store.
BotTarget bot_target();

// The stable name of a failure's type, for "failed: " details.
std::string error_type_name(const std::exception& error);

struct FailedBotDelivery {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string chat_name;
  std::string author;
  std::string message;
  std::string keyword;
  std::optional<std::string> message_link;
  DeliveryDetails delivery_details;
  std::optional<std::string> username;
};
// Of the `limit` oldest partial or failed alerts, those whose bot channel
// failed, oldest first. The limit applies before that filter. Oldest is by
// the message's date, then by storage: a message can be stored after newer
// ones (caught up, edited, or stored late).
std::vector<FailedBotDelivery> failed_bot_deliveries(int limit = 20);

// The alerts left "pending" (stored, their delivery never finished), oldest
// first, at most `limit`. A pending row without a delivery time is either
// one stored just before a kill or one from a file older than the delivery
// columns, which reads every old alert as pending; only those detected in
// the last day are taken, so history is not sent again.
std::vector<FailedBotDelivery> pending_deliveries(int limit = 200);

// The stored delivery details of one alert (empty when unreadable or when
// there is no such row).
DeliveryDetails stored_delivery_details(std::int64_t chat_id, std::int64_t message_id);
struct StoredDelivery {
  std::string status;
  DeliveryDetails details;
};
// Status and details of one alert; absent when there is no such row.
std::optional<StoredDelivery> stored_delivery(std::int64_t chat_id, std::int64_t message_id);
// Whether the details hold a `bot` result beginning with "failed".
bool bot_failed(const DeliveryDetails& details);
// Whether `channel` is recorded as "delivered".
bool channel_delivered(const DeliveryDetails& details, std::string_view channel);
// Records `channel`'s result in place, or where the attempt order (bot,
// desktop, saved_messages) puts it.
void set_channel_result(DeliveryDetails& details, std::string_view channel, std::string result);

// Delivery details read from stored JSON; empty when unreadable.
DeliveryDetails parse_delivery_details(std::string_view json);

}  // namespace zf::monitor
