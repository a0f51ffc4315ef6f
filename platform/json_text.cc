#include "platform/json_text.h"

namespace zf::platform {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 becomes U+FFFD rather than failing the whole write: the text
// comes from outside and a record with one odd character beats no record.
constexpr auto kErrors = Json::error_handler_t::replace;

void write_spaced(const Json& value, bool ascii, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += Json(name).dump(-1, ' ', ascii, kErrors);
        out += ": ";
        write_spaced(member, ascii, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_spaced(element, ascii, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', ascii, kErrors);
  }
}

}  // namespace

std::string dump(const nlohmann::ordered_json& value, Style style) {
  if (!style.spaced) return value.dump(-1, ' ', style.ascii, kErrors);
  std::string out;
  write_spaced(value, style.ascii, out);
  return out;
}

}  // namespace zf::platform
