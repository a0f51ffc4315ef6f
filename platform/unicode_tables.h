// The Unicode tables: character properties, UTF-8 decoding and encoding.
// For the text and keyword rules, without a Unicode library: the tables are
// generated at build time from the Unicode Character Database
// (platform/unicode_tables_main.cc writes them), so every system answers alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zf::platform {

inline constexpr std::size_t kUtf8MaxLength = 4;
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point at text[i], moving i past it; i < text.size(). Ill-formed
// UTF-8 reads as U+FFFD, one per maximal subpart (the longest start of a
// well-formed sequence, or else one byte), the practice Unicode recommends.
[[gnu::always_inline]] inline char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned lead = s[i++];
  if (lead < 0x80) return lead;
  if (lead < 0xC2 || lead > 0xF4 || i == n) return kReplacementCharacter;
  const unsigned second = s[i];
  if (lead < 0xE0) {
    if ((second & 0xC0) != 0x80) return kReplacementCharacter;
    ++i;
    return (lead & 0x1F) << 6 | (second & 0x3F);
  }
  // The second byte's range is narrower after E0, ED, F0 and F4: that rules
  // out overlong forms, surrogates and code points past U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  else if (lead == 0xED) high = 0x9F;
  else if (lead == 0xF0) low = 0x90;
  else if (lead == 0xF4) high = 0x8F;
  if (second < low || second > high) return kReplacementCharacter;
  ++i;
  char32_t c = (lead < 0xF0 ? lead & 0x0F : lead & 0x07) << 6 | (second & 0x3F);
  for (int trail = lead < 0xF0 ? 1 : 2; trail > 0; --trail) {
    if (i == n || (s[i] & 0xC0) != 0x80) return kReplacementCharacter;
    c = c << 6 | (s[i++] & 0x3F);
  }
  return c;
}

// The length of the well-formed sequence that begins with `lead`.
inline std::size_t utf8_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Writes scalar value `c` as UTF-8 at `out` (room for kUtf8MaxLength) and
// returns its length.
inline std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | c >> 18);
  out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// What the text rules know of one code point. Offsets rather than code
// points, so that whole blocks of cased letters share one record.
struct UnicodeRecord {
  std::int32_t fold_offset;   // simple case folding (CaseFolding.txt, statuses C and S)
  std::int32_t upper_offset;  // single-code-point upper case, when there is no longer one
  std::uint8_t flags;
};
inline constexpr std::uint8_t kUnicodeWord = 1;        // a letter (L*), a number (N*) or "_"
inline constexpr std::uint8_t kUnicodeWhiteSpace = 2;  // White_Space (PropList.txt)
inline constexpr std::uint8_t kUnicodeFullUpper = 4;   // upper-cases to several code points
inline constexpr std::uint8_t kUnicodeNonspacingMark = 8;  // general category Mn
// Canonical decomposition without its nonspacing marks changes it ("ç" to
// "c"; a Hangul syllable to its jamo): accent_fold gives the result.
inline constexpr std::uint8_t kUnicodeAccentFolds = 16;
// Its simple folding class holds word characters and others alike
// (U+0345 COMBINING YPOGEGRAMMENI folds to the letter iota).
inline constexpr std::uint8_t kUnicodeFoldMixed = 32;

// The two-stage table: code point c has record
// kUnicodeRecords[kUnicodeBlockRecords[kUnicodeBlockOffsets[c >> shift] + (c & mask)]].
inline constexpr unsigned kUnicodeBlockShift = 7;
extern const UnicodeRecord kUnicodeRecords[];
extern const std::uint16_t kUnicodeBlockOffsets[];
extern const std::uint8_t kUnicodeBlockRecords[];

// Unconditional full upper-case mappings to more than one code point
// (SpecialCasing.txt), sorted by code point.
inline constexpr std::size_t kFullUpperMax = 3;
struct FullUpperMapping {
  char32_t c;
  char32_t upper[kFullUpperMax];
  std::size_t length;
};
extern const FullUpperMapping kFullUpperMappings[];
extern const std::size_t kFullUpperMappingCount;

// Canonical decompositions with their nonspacing marks dropped, for the
// code points flagged kUnicodeAccentFolds except Hangul syllables, sorted
// by code point.
inline constexpr std::size_t kAccentFoldMax = 3;
struct AccentFold {
  char32_t c;
  char32_t folded[kAccentFoldMax];
  std::size_t length;
};
extern const AccentFold kAccentFolds[];
extern const std::size_t kAccentFoldCount;

inline const UnicodeRecord& unicode_record(char32_t c) {
  constexpr char32_t kMask = (char32_t{1} << kUnicodeBlockShift) - 1;
  if (c > 0x10FFFF) c = kReplacementCharacter;
  return kUnicodeRecords[kUnicodeBlockRecords[kUnicodeBlockOffsets[c >> kUnicodeBlockShift] + (c & kMask)]];
}

// Simple case folding, one code point to one.
inline char32_t simple_fold(char32_t c) { return c + static_cast<char32_t>(unicode_record(c).fold_offset); }
inline bool is_word_character(char32_t c) { return (unicode_record(c).flags & kUnicodeWord) != 0; }
inline bool is_white_space(char32_t c) { return (unicode_record(c).flags & kUnicodeWhiteSpace) != 0; }

// `c` after canonical decomposition with the nonspacing marks dropped,
// written to `out`; returns the number of code points, 0 to kAccentFoldMax
// (0 for a nonspacing mark).
std::size_t accent_fold(char32_t c, char32_t (&out)[kAccentFoldMax]);

// The root (language-independent) full upper-case mapping of `c`, written
// to `out`; returns the number of code points, 1 to kFullUpperMax.
std::size_t full_upper(char32_t c, char32_t (&out)[kFullUpperMax]);

}  // namespace zf::platform
