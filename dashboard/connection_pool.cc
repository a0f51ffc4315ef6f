// The framing rule for request bodies, read from the head alone so that a
// body can be refused before any of it is read; the pool itself is per system.
#include "dashboard/connection_pool.h"

#include <cctype>
#include <cstdint>

namespace zf::dashboard {
namespace {

bool same_name(std::string_view name, std::string_view expected) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != expected[i]) return false;
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

HeadCheck check_request_head(std::string_view head) {
  HeadCheck check;
  bool has_length = false;
  // Lines end at "\n" as the library reads them; the request line is skipped.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t begin = pos + 1;
    pos = head.find('\n', begin);
    std::string_view line = head.substr(begin, (pos == std::string_view::npos ? head.size() : pos) - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (same_name(name, "transfer-encoding")) return {411, 0};
    if (!same_name(name, "content-length")) continue;
    std::string_view value = trim_spaces(line.substr(colon + 1));
    if (value.empty() || value.size() > 18) return {400, 0};
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return {400, 0};
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (has_length && length != check.body_length) return {400, 0};
    has_length = true;
    check.body_length = length;
  }
  return check;
}

}  // namespace zf::dashboard
