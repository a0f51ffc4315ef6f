/*
 * Decodes UTF-8 by hand into UTF-16 cut to both a character and a unit limit, and fills the
 * balloon's two strings with it; each field passes one unit less than its size, which leaves room
 * for the terminating zero.
 */
#include "tray/balloon_fields.h"

namespace zf::tray {

std::u16string cut_utf16(std::string_view text, std::size_t max_chars, std::size_t max_units) {
  std::u16string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars;) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    char32_t code = 0xFFFD;
    if (length == 0 || i + length > text.size()) {
      length = 1;
    } else {
      code = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next >> 6) != 2) {
          code = 0xFFFD;
          // Skips only the bytes that fitted, so the one that broke the sequence is read again as
          // a lead: C3 41 gives U+FFFD, then "A".
          length = k;
          break;
        }
        code = (code << 6) | (next & 0x3F);
      }
      // Overlong forms, surrogates and values past U+10FFFF are no
      // characters; as UTF-16 they would give a stray surrogate or a zero
      // that ends the field early.
      static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
    }
    i += length;
    std::size_t units = code >= 0x10000 ? 2 : 1;
    // Emoji take two units each: with 255 allowed, this stops after 127 of them, since another
    // pair would make 256.
    if (out.size() + units > max_units) break;
    if (units == 2) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    ++chars;
  }
  return out;
}

BalloonFields balloon_fields(std::string_view text, std::string_view title,
                             const std::optional<std::string>& native_sound) {
  bool sound = !native_sound || *native_sound == "1";
  return {
      .info = cut_utf16(text, 255, kInfoUnits - 1),
      .info_title = cut_utf16(title.empty() ? std::string_view("Zelor Fenwa") : title, 63, kInfoTitleUnits - 1),
      .info_flags = sound ? 0u : kNoSound,
  };
}

}  // namespace zf::tray
