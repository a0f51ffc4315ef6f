// The generated Unicode tables and the UTF-8 decoder against ICU, on every
// scalar value and on every short byte sequence built from the bytes where
// UTF-8's rules change.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/unicode_tables.h"
#include "platform/unicode_text.h"

namespace zf::platform {
namespace {

// %04X pads to four digits but does not cut: U+0041, U+1F600. Sixteen bytes hold even eight digits
// with the prefix and the terminator.
std::string hex(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

std::string hex_bytes(std::string_view bytes) {
  std::string out;
  char text[4];
  // Unsigned, so that 0xC3 prints as C3 and not sign-extended, which would overflow the two digits
  // that text has room for.
  for (unsigned char b : bytes) {
    std::snprintf(text, sizeof text, "%02X ", b);
    out += text;
  }
  return out;
}

// Root upper case by ICU, UTF-8 in and out.
std::string icu_upper(std::string_view text) {
  // UTF-16 never needs more units than UTF-8 has bytes: one for up to three bytes, two for four,
  // and at most one U+FFFD for an ill-formed byte.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Upper case can triple the length, as the ligature U+FB03 becoming FFI does; UTF-8 then takes
  // at most three bytes for a UTF-16 unit.
  std::vector<UChar> upper(static_cast<std::size_t>(length) * 3 + 1);
  const int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), utf16.data(), length, "", &status);
  std::string out(static_cast<std::size_t>(upper_length) * 3, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, upper.data(), upper_length, &status);
  // ICU functions return at once when the status already holds an error, so one check after the
  // three calls covers them all.
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// ICU's canonical decomposition of `c` without its nonspacing marks.
std::vector<char32_t> icu_accent_fold(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  UChar in[2];
  int32_t in_length = 0;
  // Writes without a bounds check: one unit, or a surrogate pair above U+FFFF, which is why `in`
  // has two.
  U16_APPEND_UNSAFE(in, in_length, static_cast<UChar32>(c));
  UChar out[32];
  const int32_t out_length = unorm2_normalize(nfd, in, in_length, out, 32, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::vector<char32_t> kept;
  for (int32_t i = 0; i < out_length;) {
    UChar32 part;
    U16_NEXT(out, i, out_length, part);
    // U+00E1 decomposes to a and U+0301; the mark is dropped and a stays. Spacing marks are kept,
    // and a lone nonspacing mark gives an empty result.
    if (u_charType(part) != U_NON_SPACING_MARK) kept.push_back(static_cast<char32_t>(part));
  }
  return kept;
}

TEST(UnicodeTables, AgreeWithIcuOnEveryScalarValue) {
  std::size_t compared = 0, failures = 0;
  std::vector<std::string> differences;
  // Counts each failure but keeps the first 20 descriptions, so a broken table does not flood the
  // output.
  auto differ = [&](char32_t c, const char* what) {
    ++failures;
    if (differences.size() < 20) differences.push_back(hex(c) + " " + what);
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values and have no UTF-8 form, so encode_utf8 has nothing to
    // compare for them.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    ++compared;
    const auto u = static_cast<UChar32>(c);
    const bool icu_word = c == '_' || (U_GET_GC_MASK(u) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    if (simple_fold(c) != static_cast<char32_t>(u_foldCase(u, U_FOLD_CASE_DEFAULT))) differ(c, "folding");
    if (is_word_character(c) != icu_word) differ(c, "word class");
    if (is_white_space(c) != static_cast<bool>(u_isUWhiteSpace(u))) differ(c, "white space");
    char utf8[kUtf8MaxLength];
    const std::string text(utf8, encode_utf8(c, utf8));
    if (to_upper(text) != icu_upper(text)) differ(c, "upper case");
    const bool mark = u_charType(u) == U_NON_SPACING_MARK;
    if (((unicode_record(c).flags & kUnicodeNonspacingMark) != 0) != mark) differ(c, "nonspacing mark");
    char32_t parts[kAccentFoldMax];
    // Three cases: a folding from the table, nothing for a mark, otherwise the character itself,
    // where the comma expression stores it and yields the length 1.
    const std::size_t count = (unicode_record(c).flags & kUnicodeAccentFolds) != 0 ? accent_fold(c, parts)
                              : mark                                                 ? 0
                                                                                     : (parts[0] = c, 1);
    if (std::vector<char32_t>(parts, parts + count) != icu_accent_fold(c)) differ(c, "accent folding");
  }
  // 0x110000 code points less 0x800 surrogates: 1,114,112 - 2,048. It proves the loop skipped
  // nothing else.
  EXPECT_EQ(compared, 1'112'064u);
  EXPECT_EQ(failures, 0u) << ::testing::PrintToString(differences);
}

// 1 to 4 bytes out of these, every combination: each range boundary of
// UTF-8's table of well-formed sequences, and a letter.
const std::vector<unsigned char> kBoundaryBytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                   0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                                   0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

// Calls check on each prefix before extending it, so every sequence comes up once: 25 + 625 +
// 15,625 + 390,625 = 406,900. The lambda receives itself as `self` because it cannot name itself.
// `bytes` is one shared buffer; a check that keeps it must copy.
template <typename Check>
void for_each_short_sequence(Check check) {
  std::string bytes;
  auto extend = [&](auto& self, std::size_t left) -> void {
    if (!bytes.empty()) check(bytes);
    if (left == 0) return;
    for (unsigned char b : kBoundaryBytes) {
      bytes.push_back(static_cast<char>(b));
      self(self, left - 1);
      bytes.pop_back();
    }
  };
  extend(extend, 4);
}

TEST(UnicodeTables, Utf8DecodingAgreesWithIcu) {
  std::size_t failures = 0;
  std::vector<std::string> differences;
  for_each_short_sequence([&](const std::string& bytes) {
    bool differ = false;
    for (std::size_t i = 0, icu_i = 0; i < bytes.size() && !differ;) {
      const char32_t c = next_code_point(bytes, i);
      // The ICU macro advances an int32_t variable in place, hence the copy in and out of icu_i.
      auto index = static_cast<int32_t>(icu_i);
      UChar32 icu_c;
      U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(bytes.data()), index, static_cast<int32_t>(bytes.size()), icu_c);
      icu_i = static_cast<std::size_t>(index);
      // Positions must agree too: both may return U+FFFD yet consume a different number of bytes.
      // The loop stops at the first difference, since later steps would no longer be aligned.
      differ = c != static_cast<char32_t>(icu_c) || i != icu_i;
    }
    // ICU's own conversion to UTF-16 replaces the same subsequences.
    differ = differ || to_upper(bytes) != icu_upper(bytes);
    if (differ && differences.size() < 20) differences.push_back(hex_bytes(bytes));
    failures += differ;
  });
  EXPECT_EQ(failures, 0u) << ::testing::PrintToString(differences);
}

}  // namespace
}  // namespace zf::platform
