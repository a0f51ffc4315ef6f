/*
 * Walks UTF-8 one code point at a time and looks up case and accent mappings in generated tables.
 * next_code_point moves its index by at least one byte per call, so the loops end on ill-formed
 * input too. to_upper passes each decoded code point through full_upper and encodes the result
 * again. The table searches are binary and need the tables sorted by code point.
 */
#include "platform/unicode_text.h"

#include <algorithm>

#include "platform/unicode_tables.h"

namespace zf::platform {

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; seen < count && end < text.size(); ++seen) next_code_point(text, end);
  return text.substr(0, end);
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
    // No miss is handled: the generator sets the flag and adds the table entry together, so a
    // flagged code point is found.
    const FullUpperMapping* mapping =
        std::lower_bound(kFullUpperMappings, end, c, [](const FullUpperMapping& m, char32_t key) { return m.c < key; });
    std::copy_n(mapping->upper, mapping->length, out);
    return mapping->length;
  }
  // A negative offset wraps in unsigned arithmetic and still lands right: "a" (0x61) with offset
  // -32 gives 0x41.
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

std::size_t accent_fold(char32_t c, char32_t (&out)[kAccentFoldMax]) {
  // Hangul syllables decompose by arithmetic, not by table (The Unicode
  // Standard, 3.12).
  constexpr char32_t kFirst = 0xAC00, kLeads = 0x1100, kVowels = 0x1161, kTrails = 0x11A7;
  constexpr char32_t kVowelCount = 21, kTrailCount = 28, kCount = 19 * kVowelCount * kTrailCount;
  if (c >= kFirst && c < kFirst + kCount) {
    const char32_t index = c - kFirst;
    // U+D55C has index 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives
    // U+1161, and 10588 % 28 = 4 gives U+11AB.
    out[0] = kLeads + index / (kVowelCount * kTrailCount);
    out[1] = kVowels + index % (kVowelCount * kTrailCount) / kTrailCount;
    // kTrails is one below the first trailing jamo, so remainder 0 means there is none.
    if (index % kTrailCount == 0) return 2;
    out[2] = kTrails + index % kTrailCount;
    return 3;
  }
  // Has to precede the search: a mark without a table entry would otherwise come back as itself.
  if ((unicode_record(c).flags & kUnicodeNonspacingMark) != 0) return 0;
  const AccentFold* end = kAccentFolds + kAccentFoldCount;
  const AccentFold* fold =
      std::lower_bound(kAccentFolds, end, c, [](const AccentFold& f, char32_t key) { return f.c < key; });
  if (fold == end || fold->c != c) {
    out[0] = c;
    return 1;
  }
  std::copy_n(fold->folded, fold->length, out);
  return fold->length;
}

}  // namespace zf::platform
