// The keyword rule against ICU, on generated text and on every code point
// below U+0800 in short and long runs (the matcher folds Latin text eight
// and sixteen bytes at a time):
// the fast matcher must give what the obvious reading of the rule gives.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

#include "alerts/keyword_matcher.h"

namespace zf::alerts {
namespace {

// The matching rule written the slow, obvious way, to check the fast matcher
// against on generated text: the byte ranges of the whole-word occurrences,
// left to right, none beginning inside the one before.
std::vector<std::pair<std::size_t, std::size_t>> reference_spans(std::string_view text, std::string_view keyword) {
  struct CodePoint {
    UChar32 c;
    std::size_t offset;
  };
  auto code_points = [](std::string_view s) {
    std::vector<CodePoint> out;
    for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
      const auto offset = static_cast<std::size_t>(i);
      UChar32 c;
      U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
      out.push_back({c, offset});
    }
    return out;
  };
  auto word = [](UChar32 c) { return c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; };
  std::vector<CodePoint> t = code_points(text), k = code_points(keyword);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (k.empty() || k.size() > t.size()) return spans;
  for (std::size_t p = 0; p + k.size() <= t.size(); ++p) {
    bool equal = true;
    for (std::size_t j = 0; j < k.size() && equal; ++j) {
      equal = u_foldCase(t[p + j].c, U_FOLD_CASE_DEFAULT) == u_foldCase(k[j].c, U_FOLD_CASE_DEFAULT);
    }
    const std::size_t end = p + k.size();
    if (equal && (p == 0 || !word(t[p - 1].c)) && (end == t.size() || !word(t[end].c))) {
      spans.emplace_back(t[p].offset, end == t.size() ? text.size() : t[end].offset);
      p = end - 1;
    }
  }
  return spans;
}

TEST(TextRules, ContainsKeywordAgreesWithTheRuleOnGeneratedText) {
  const std::vector<std::string> pieces = {"a", "A", "b", "ß", "ẞ", "ss", " ", "-", "_", "é", "É", "\u0301",
                                           "😀", "\xff", "Ⱥ", "ⱥ", "\u212a", "k", "1", "+"};
  std::mt19937 random(11);
  auto generate = [&](std::size_t max_pieces) {
    std::string out;
    for (std::size_t n = 1 + random() % max_pieces; n > 0; --n) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text = generate(12), keyword = generate(3);
    const auto expected = reference_spans(text, keyword);
    ASSERT_EQ(!expected.empty(), contains_keyword(text, keyword)) << "'" << keyword << "' in '" << text << "'";
    ASSERT_EQ(expected, keyword_spans(text, keyword)) << "'" << keyword << "' in '" << text << "'";
  }
}


std::string utf8(UChar32 c) {
  std::string out(4, '\0');
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(out.data()), length, 4, c, error);
  EXPECT_FALSE(error);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TEST(TextRules, EveryCodePointBelowU0800FoldsAsIcuDoes) {
  // Each code point in the middle of ASCII and of Latin letters, so that it
  // falls inside, at the edge of, and outside the runs folded eight bytes at
  // a time; against its own form, its upper and lower case.
  for (UChar32 c = 0x20; c < 0x800; ++c) {
    if (c >= 0x7F && c < 0xA0) continue;
    const std::string forms[] = {utf8(c), utf8(u_toupper(c)), utf8(u_tolower(c))};
    const std::string contexts[][2] = {{"ab ", " cd"},     {"açã ", "ção"},  {"", "x"}, {"Ê-", ""},
                                       {"xyzw", "É"},      {"PROMOÇÃO de NATAL ", " até amanhã às 10h, São Paulo"},
                                       {"0123456789abcde", "Ç_0123456789abcdefÀ"}};
    for (const std::string& keyword : forms) {
      for (const std::string& form : forms) {
        for (const auto& [before, after] : contexts) {
          const std::string text = before + form + after + " " + form;
          ASSERT_EQ(reference_spans(text, keyword), keyword_spans(text, keyword))
              << "U+" << std::hex << c << ": '" << keyword << "' in '" << text << "'";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zf::alerts
