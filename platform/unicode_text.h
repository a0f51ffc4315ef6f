// Unicode text helpers over UTF-8, for the alerts and the dashboard.
// Code point counts and cuts, repair of ill-formed bytes, upper case.
// Ill-formed UTF-8 counts one code point per maximal ill-formed sequence, so
// lengths and cuts agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zf::platform {

std::size_t code_point_length(std::string_view text);
// The first `count` code points of `text`, counted as above.
std::string_view first_code_points(std::string_view text, std::size_t count);
// `text` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// the replacement Unicode recommends (and browsers apply).
std::string valid_utf8(std::string_view text);
// Unicode full upper-case mapping.
std::string to_upper(std::string_view text);

}  // namespace zf::platform
