// The settings read for every message, on the hot store's connection.
#pragma once

#include <string>
#include <string_view>

namespace zf::storage {

// The keywords as stored; `fallback` only when the key has no row (a stored
// empty text stays empty: no keyword, no alert).
std::string keywords_hot(std::string_view fallback);

// What the matcher is built from, as far as one message must read it: the
// keywords (as keywords_hot) and the rules revision ("0" before any rule).
struct MatchKey {
  std::string keywords;
  std::string revision;
  bool operator==(const MatchKey&) const = default;
};
MatchKey match_key_hot(std::string_view fallback);

}  // namespace zf::storage
