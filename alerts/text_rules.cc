#include "alerts/text_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "alerts/unicode_internal.h"
#include "platform/text.h"

namespace zf::alerts {
namespace {

// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence,
// everywhere in this file (next_code_point), so lengths and cuts agree. Cuts
// keep the original bytes, so a split message still joins back byte for
// byte. The character properties come from tables generated from the
// Unicode Character Database at build time (alerts/unicode_internal.h).

// White space of ASCII, flat: the keyword setting is mostly ASCII.
const std::array<uint8_t, 128>& ascii_white_space() {
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = is_white_space(c);
    return t;
  }();
  return table;
}

bool is_blank(char32_t c, const std::array<uint8_t, 128>& ascii) {
  return c < 128 ? ascii[c] != 0 : is_white_space(c);
}

bool is_separator(char c, KeywordSplit split) {
  return c == ';' || c == ',' || (c == '\n' && split == KeywordSplit::kMonitor);
}

// `piece` without the blanks around it: Unicode white space by code points
// for the monitor, so that a multi-byte blank (no-break space) goes too;
// ASCII blanks only for the page.
std::string_view trimmed(std::string_view piece, KeywordSplit split, const std::array<uint8_t, 128>& cache) {
  if (split == KeywordSplit::kPage) {
    const std::size_t front = piece.find_first_not_of(platform::kBlanks);
    if (front == std::string_view::npos) return {};
    return piece.substr(front, piece.find_last_not_of(platform::kBlanks) + 1 - front);
  }
  std::size_t front = 0;
  while (front < piece.size()) {
    std::size_t next = front;
    if (!is_blank(next_code_point(piece, next), cache)) break;
    front = next;
  }
  std::size_t back = piece.size();
  while (back > front) {
    // The last code point, found as reading forwards would: back over trail
    // bytes to a lead, then forwards. A blank is well-formed and ends right
    // at `back`; anything else there is no blank.
    std::size_t start = back - 1;
    while (start > front && back - start < kUtf8MaxLength && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t end = start;
    if (!is_blank(next_code_point(piece, end), cache) || end != back) break;
    back = start;
  }
  return piece.substr(front, back - front);
}

// Calls `take` with each keyword of a configured-keywords text, as a view
// into it, in order.
template <typename Take>
void for_each_keyword(std::string_view value, KeywordSplit split, Take take) {
  const std::array<uint8_t, 128>& cache = ascii_white_space();
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t end = i;
    while (end < value.size() && !is_separator(value[end], split)) ++end;
    const std::string_view keyword = trimmed(value.substr(i, end - i), split, cache);
    if (!keyword.empty()) take(keyword);
    i = end + 1;
  }
}

// Byte offset of every code point, plus the end.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    next_code_point(text, i);
  }
  offsets.push_back(text.size());
  return offsets;
}

std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// "\n\n[Parte i/n]" with i written as wide as n.
std::size_t suffix_length(std::size_t parts) { return 2 + 7 + 2 * decimal_digits(parts) + 2; }

// Chunk ends (in code points) for payload limit `payload`: at most `payload`
// long, ending just after the last space or line feed inside the window when
// there is one, cut hard otherwise.
void cut_chunks(std::string_view message, const std::vector<std::size_t>& offsets, std::size_t payload,
                std::vector<std::size_t>& ends) {
  ends.clear();
  std::size_t total = offsets.size() - 1;
  std::size_t start = 0;
  while (start < total) {
    std::size_t end = std::min(start + payload, total);
    if (end < total) {
      for (std::size_t k = end; k > start; --k) {
        char c = message[offsets[k - 1]];
        if (c == ' ' || c == '\n') {
          end = k;
          break;
        }
      }
    }
    ends.push_back(end);
    start = end;
  }
}

constexpr const char* kLimitTooSmall = "O limite é pequeno demais para numerar as partes.";

}  // namespace

std::vector<std::string> parse_keywords(std::string_view value, KeywordSplit split) {
  std::vector<std::string> keywords;
  for_each_keyword(value, split, [&](std::string_view keyword) { keywords.emplace_back(keyword); });
  return keywords;
}

std::vector<std::string> split_telegram_message(std::string_view message, std::size_t limit) {
  std::vector<std::size_t> offsets = code_point_offsets(message);
  std::size_t total = offsets.size() - 1;
  if (total <= limit) return {std::string(message)};
  if (limit < 20) throw std::invalid_argument(kLimitTooSmall);

  // The suffix length depends on the number of parts and the number of parts
  // on the room the suffix leaves; a smaller payload never gives fewer parts,
  // so the count only grows until it holds.
  std::size_t parts = 2;
  std::vector<std::size_t> ends;
  for (;;) {
    std::size_t suffix = suffix_length(parts);
    // Tens of thousands of parts under a tiny limit leave no room for text.
    if (suffix >= limit) throw std::invalid_argument(kLimitTooSmall);
    cut_chunks(message, offsets, limit - suffix, ends);
    if (ends.size() == parts) break;
    parts = ends.size();
  }

  std::vector<std::string> result;
  result.reserve(parts);
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    std::string part(message.substr(offsets[start], offsets[ends[i]] - offsets[start]));
    part += "\n\n[Parte " + std::to_string(i + 1) + "/" + std::to_string(parts) + "]";
    result.push_back(std::move(part));
    start = ends[i];
  }
  return result;
}

std::optional<std::string> telegram_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username) {
  constexpr std::string_view kHost = "https://t.me";
  if (username) {
    std::string_view name = *username;
    name.remove_prefix(std::min(name.find_first_not_of('@'), name.size()));
    // A name of nothing but at signs would give a broken address; such a
    // chat is treated like one without a username.
    if (!name.empty()) return std::string(kHost) + "/" + std::string(name) + "/" + std::to_string(message_id);
  }
  std::string id = std::to_string(chat_id);
  if (id.size() > 4 && id.starts_with("-100")) {
    return std::string(kHost) + "/c/" + id.substr(4) + "/" + std::to_string(message_id);
  }
  return std::nullopt;
}

std::string delivery_state(const DeliveryDetails& details) {
  auto delivered = std::count_if(details.begin(), details.end(),
                                 [](const auto& entry) { return entry.second == "delivered"; });
  // A channel held back on purpose (the quiet hours) neither delivered nor
  // failed: it is left out of the count.
  auto held = std::count_if(details.begin(), details.end(),
                            [](const auto& entry) { return entry.second.rfind("held", 0) == 0; });
  if (!details.empty() && static_cast<std::size_t>(delivered + held) == details.size()) return "delivered";
  if (delivered > 0) return "partial";
  return "failed";
}

std::string alert_text(const AlertFields& alert) {
  std::string text = "🚨 " + notification_title(alert.keyword);
  text += "\nGrupo: " + alert.chat_name;
  text += "\nAutor: " + alert.author;
  text += "\n\n" + alert.message + "\n\n";
  if (alert.message_link && !alert.message_link->empty()) {
    text += "🔗 Abrir mensagem: " + *alert.message_link;
  } else {
    text += "Link direto indisponível para este tipo de grupo.";
  }
  return text;
}

std::string notification_title(std::string_view keyword) { return to_upper(keyword) + " detectado"; }

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < count && end < text.size(); ++seen) next_code_point(text, end);
  return text.substr(0, end);
}

std::string notification_body(std::string_view author, std::string_view message) {
  std::string body(author);
  body += ": ";
  body.append(first_code_points(message, 180));
  return body;
}

std::size_t code_point_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
  return count;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    // A U+FFFD written in the text itself comes out as the same three bytes.
    if (next_code_point(text, i) == 0xFFFD)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

std::size_t full_upper(char32_t c, char32_t (&out)[kFullUpperMax]) {
  const UnicodeRecord& record = unicode_record(c);
  if ((record.flags & kUnicodeFullUpper) != 0) {
    const FullUpperMapping* end = kFullUpperMappings + kFullUpperMappingCount;
    const FullUpperMapping* mapping =
        std::lower_bound(kFullUpperMappings, end, c, [](const FullUpperMapping& m, char32_t key) { return m.c < key; });
    std::copy_n(mapping->upper, mapping->length, out);
    return mapping->length;
  }
  out[0] = c + static_cast<char32_t>(record.upper_offset);
  return 1;
}

// Root, not a language's: "ß" becomes "SS" and "i" stays "I" everywhere.
std::string to_upper(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  char32_t mapped[kFullUpperMax];
  char bytes[kUtf8MaxLength];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t count = full_upper(next_code_point(text, i), mapped);
    for (std::size_t k = 0; k < count; ++k) upper.append(bytes, encode_utf8(mapped[k], bytes));
  }
  return upper;
}

}  // namespace zf::alerts
