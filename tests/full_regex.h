// A matcher for a whole text against an ECMAScript regular expression:
// GoogleTest's own regular expressions are POSIX ones on Linux and a
// simple subset on Windows.
#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace zf::testing {

MATCHER_P(MatchesFully, pattern, std::string("matches ") + pattern) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

// Matches when some part of the text does.
MATCHER_P(ContainsMatch, pattern, std::string("contains a match of ") + pattern) {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

}  // namespace zf::testing
