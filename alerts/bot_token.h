// Clean-up of a bot token as pasted by a person.
#pragma once

#include <string>
#include <string_view>

namespace zf::alerts {

// `value` without white space (the 29 Unicode white-space characters) and
// without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string normalize_bot_token(std::string_view value);

}  // namespace zf::alerts
