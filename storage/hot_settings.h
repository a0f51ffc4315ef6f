// The settings read for every message, on the hot store's connection.
#pragma once

#include <string>
#include <string_view>

namespace zf::storage {

// The keywords as stored; `fallback` only when the key has no row (a stored
// empty text stays empty: no keyword, no alert).
std::string keywords_hot(std::string_view fallback);

}  // namespace zf::storage
