// The one JSON writer for the text forms the system fixes: members in
// insertion order, optional ", "/": " separators, non-ASCII as itself or as
// \u escapes (surrogate pairs beyond the BMP), control characters escaped.
// And the one reader for JSON that comes from outside the process.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace zf::platform {

struct Style {
  bool spaced = false;  // ", " between members and elements, ": " after names
  bool ascii = false;   // every non-ASCII code point as \uXXXX
};

std::string dump(const nlohmann::ordered_json& value, Style style = {});

// How many arrays and objects a text from outside may nest. The parser
// keeps its own stack, but copying, comparing or writing a value recurses
// once per level: a deep text would overflow a thread's stack later on.
inline constexpr int kMaxDepth = 64;

// `input` (UTF-8 text, or a UTF-16 or UTF-32 string) parsed; a discarded
// value when it is not JSON or nests more than `max_depth` arrays and
// objects. Past the limit nothing more is built, so refusing costs one pass.
template <class Json = nlohmann::json, class Input>
Json parse(Input&& input, int max_depth = kMaxDepth) {
  using Event = typename Json::parse_event_t;
  bool too_deep = false;
  auto guard = [&](int depth, Event event, Json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth) too_deep = true;
    return !too_deep;
  };
  Json value = Json::parse(std::forward<Input>(input), guard, /*allow_exceptions=*/false);
  if (too_deep) return Json(Json::value_t::discarded);
  return value;
}

// Python's truth of a JSON value: null, false, 0, "" and empty arrays and
// objects are false; anything else is true.
inline bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return false;  // discarded
  }
}
// The member's truth; a missing member (or a value that is no object) is false.
inline bool truthy(const nlohmann::json& object, const char* member) {
  if (!object.is_object()) return false;
  auto it = object.find(member);
  return it != object.end() && truthy(*it);
}

}  // namespace zf::platform
