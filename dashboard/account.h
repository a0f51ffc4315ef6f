// Helpers of the onboarding routes, apart for their tests.
#pragma once

#include <string>
#include <string_view>

namespace zf::dashboard {

// The phone in international form: its digits, with Brazil's "55" put in
// front unless they already begin with it. "+" alone when there are none.
std::string normalize_phone(std::string_view typed);

// Demonstration account and credentials.
inline constexpr std::string_view DEMO_API_ID = "246810";
inline constexpr std::string_view DEMO_API_HASH = "vitrine_ficticia_xyz";
inline constexpr std::string_view DEMO_PHONE = "+5511987654321";
inline constexpr std::string_view DEMO_CODE = "58026";
inline constexpr std::string_view DEMO_USER_ID = "999000111";
inline constexpr std::string_view DEMO_USERNAME = "@ClienteDemo";

}  // namespace zf::dashboard
