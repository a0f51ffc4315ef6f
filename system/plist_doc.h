// Owned libplist documents and the readings both the LaunchAgent check and
// the macOS installer make of them.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zf::system {

struct Free {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, Free>;

// An XML or binary property list; null when the text is none.
inline Plist parse(std::string_view text) {
  plist_t root = nullptr;
  if (!text.empty()) plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  return Plist(root);
}

// The text of a string node; absent for a null node or another kind.
inline std::optional<std::string> string_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

}  // namespace zf::system
