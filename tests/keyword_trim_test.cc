// Trimming keywords reads the end of a piece backwards; it must find the
// same code points as reading forwards, ill-formed bytes included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "alerts/keyword_matcher.h"
#include "platform/unicode_tables.h"

namespace zf::alerts {
namespace {

using platform::is_white_space;
using platform::next_code_point;

// The monitor's split written forwards only: each piece from its first code
// point that is no white space to the end of its last.
std::vector<std::string> reference_keywords(std::string_view value) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= value.size()) {
    std::size_t end = value.find_first_of(";,\n", begin);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = value.substr(begin, end - begin);
    std::size_t front = piece.size(), back = 0;
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t start = i;
      if (is_white_space(next_code_point(piece, i))) continue;
      front = std::min(front, start);
      back = i;
    }
    if (front < back) out.emplace_back(piece.substr(front, back - front));
    begin = end + 1;
  }
  return out;
}

TEST(KeywordTrim, BackwardsAgreesWithForwardsOnGeneratedSettings) {
  // Blanks of one to three bytes, their broken starts, stray trail bytes,
  // letters, and a separator.
  const std::vector<std::string> pieces = {" ", "\t", "\u0085", "\u00a0", "\u2003", "\u3000", "\xe2\x80", "\xe3",
                                           "\x80", "\x85", "\xc2", "\xa0", "\xf0\x9f\x98", "a", "é", "😀", ";"};
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    for (std::size_t n = 1 + random() % 8; n > 0; --n) value += pieces[random() % pieces.size()];
    ASSERT_EQ(reference_keywords(value), parse_keywords(value)) << ::testing::PrintToString(value);
  }
}

}  // namespace
}  // namespace zf::alerts
