// Pure text rules of the monitor: the keyword setting, the alert text, the
// desktop notification, message links, splitting and delivery summaries.
// Matching itself lives in alerts/keyword_matcher.h, included here for the
// callers of contains_keyword, find_keyword and keyword_spans.
// All lengths count Unicode code points; text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/keyword_matcher.h"
#include "storage/types.h"

namespace zf::alerts {

// How a keyword setting is split into keywords; either way pieces are
// trimmed, empty ones dropped, order and repeats kept.
enum class KeywordSplit {
  // At ';', ',' and line feed; Unicode white space trimmed. What the
  // monitor matches.
  kMonitor,
  // At ';' and ',' only; ASCII blanks trimmed. What the main page lists.
  kPage,
};
std::vector<std::string> parse_keywords(std::string_view value, KeywordSplit split = KeywordSplit::kMonitor);

// Numbered parts of at most `limit` code points; throws std::invalid_argument
// "O limite é pequeno demais para numerar as partes." for a limit under 20
// when the message needs splitting.
std::vector<std::string> split_telegram_message(std::string_view message, std::size_t limit = 4000);

// The public link to a message: by username when it has one, by the digits
// after "-100" for a channel or supergroup; absent for anything else.
std::optional<std::string> telegram_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username = std::nullopt);

// "delivered", "partial" or "failed"; a result beginning with "held" (held
// back on purpose) counts as neither.
std::string delivery_state(const DeliveryDetails& details);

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

// Ill-formed UTF-8 counts one code point per maximal ill-formed sequence.
std::size_t code_point_length(std::string_view text);
// The first `count` code points of `text`, counted as above.
std::string_view first_code_points(std::string_view text, std::size_t count);
// `text` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// the replacement Unicode recommends (and browsers apply).
std::string valid_utf8(std::string_view text);
// Unicode full upper-case mapping.
std::string to_upper(std::string_view text);

}  // namespace zf::alerts
