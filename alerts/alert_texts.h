// The alert's texts: what the bot, Saved Messages and the desktop show.
// The seven-line text, the desktop notification, the message link, and the
// split of a long text into numbered parts. All lengths count Unicode code
// points; text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::alerts {

// Numbered parts of at most `limit` code points; throws std::invalid_argument
// "O limite é pequeno demais para numerar as partes." for a limit under 20
// when the message needs splitting.
std::vector<std::string> split_telegram_message(std::string_view message, std::size_t limit = 4000);

// The public link to a message: by username when it has one, by the digits
// after "-100" for a channel or supergroup; absent for anything else.
std::optional<std::string> telegram_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username = std::nullopt);

struct AlertFields {
  std::string keyword;
  std::string chat_name;
  std::string author;
  std::string message;
  std::optional<std::string> message_link;
};
// The seven-line alert text for the bot and Saved Messages.
std::string alert_text(const AlertFields& alert);
// The desktop notification: the upper-case keyword and " detectado"; the
// author, ": " and the first 180 code points of the message.
std::string notification_title(std::string_view keyword);
std::string notification_body(std::string_view author, std::string_view message);

}  // namespace zf::alerts
