/*
 * Byte-wise text helpers that keep no state and return new values. parse_whole_number() trims its
 * input first, and form_encode() passes names and values through percent_encode(). Letters are
 * told by their ASCII range, not by the C library's locale-dependent tests, so results do not
 * change with the locale.
 */
#include "platform/text.h"

#include <charconv>

namespace zf::platform {

std::string trim(std::string_view text, std::string_view blanks) {
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string trimmed = trim(text);
  std::string_view digits = trimmed;
  // from_chars() takes a leading "-" but no "+", so the plus is dropped here; without the inner
  // check "+-5" would then parse as -5.
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;  // one sign only
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error code covers overflow and text with no number; the end check covers a tail, as in
  // "12a", where 12 parses and `end` stops at "a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string percent_encode(std::string_view text, std::string_view kept, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, since a negative char would make the index c >> 4 negative. Byte 0xE9 gives 14 and
  // 9, so "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space == SpaceAs::kPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // Even a field with an empty name and value leaves "=" behind, so an empty body means the
    // first field.
    if (!body.empty()) body += '&';
    body += percent_encode(name, "-._~", SpaceAs::kPlus);
    body += '=';
    body += percent_encode(value, "-._~", SpaceAs::kPlus);
  }
  return body;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace zf::platform
