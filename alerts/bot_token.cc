// A token copied from a chat or a web page often brings invisible characters
// along: line breaks, no-break spaces, zero-width joiners, a byte-order mark.
// Only those are removed, so a token that is wrong in any other way (quotes,
// a "bot" prefix, a character that merely looks alike) still reaches Telegram
// as pasted and is refused there, with a notice that says so. The text is
// read as UTF-8; a byte that is not part of a well-formed sequence is kept,
// never repaired, for the same reason.
#include "alerts/bot_token.h"

#include <cstddef>

namespace zf::alerts {

namespace {

bool removed_from_token(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Length of the well-formed UTF-8 sequence at `text[i]` and its code point;
// 0 for a malformed one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  out = value;
  return length;
}

}  // namespace

std::string normalize_bot_token(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8(value, i, c);
    if (length == 0) {
      clean += value[i++];  // a stray byte is kept as it is
      continue;
    }
    if (!removed_from_token(c)) clean.append(value.substr(i, length));
    i += length;
  }
  return clean;
}

}  // namespace zf::alerts
