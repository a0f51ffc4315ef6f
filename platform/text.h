// Small text rules that several floors need, each written once: ASCII
// blanks, whole numbers, percent-encoding, ASCII case and hex digits. None of
// them knows Unicode; the keyword rules have their own folding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zf::platform {

// The ASCII blanks " \t\n\r\f\v".
inline constexpr std::string_view kBlanks = " \t\n\r\f\v";

// `text` without leading and trailing characters of `blanks`.
std::string trim(std::string_view text, std::string_view blanks = kBlanks);

// A whole number as Python's int() reads a text: blanks around, one optional
// sign, decimal digits, nothing else; absent when it does not fit 64 bits.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

enum class SpaceAs { kPercent, kPlus };
// Every byte but ASCII letters, digits and those in `kept` as %XX (upper
// case hex); a space as "+" when asked (the form dialect).
std::string percent_encode(std::string_view text, std::string_view kept = "-._~",
                           SpaceAs space = SpaceAs::kPercent);
// An application/x-www-form-urlencoded body: names and values encoded with
// "-._~" kept and spaces as "+", joined by "=" and "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

std::string ascii_lower(std::string_view text);

// Lower-case hex digits, two per byte.
std::string hex(std::string_view bytes);

}  // namespace zf::platform
