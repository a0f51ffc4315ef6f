// The one JSON writer for the text forms the system fixes: members in
// insertion order, optional ", "/": " separators, non-ASCII as itself or as
// \u escapes (surrogate pairs beyond the BMP), control characters escaped.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zf::json_text {

struct Style {
  bool spaced = false;  // ", " between members and elements, ": " after names
  bool ascii = false;   // every non-ASCII code point as \uXXXX
};

std::string dump(const nlohmann::ordered_json& value, Style style = {});

}  // namespace zf::json_text
