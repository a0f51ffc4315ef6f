// The rules around the matcher that need neither the store nor the clock:
// how a keyword or exclusion list is split when it may hold patterns, and
// the quiet hours' window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zf::alerts {

// As parse_keywords (at ';', ',' and line feed, trimmed, empties dropped),
// except that an item written between slashes is kept whole up to the slash
// that closes it before a separator or the end: "/a{1,3}/" stays one item.
std::vector<std::string> rule_keywords(std::string_view configured);

// A channel's delivery result when the quiet hours held it back: settled,
// not failed, and never tried again.
inline constexpr std::string_view kHeldByQuietHours = "held: quiet_hours";

// Minutes after midnight of "HH:MM" (00:00 to 23:59); absent otherwise.
std::optional<int> clock_minute(std::string_view text);
// "HH:MM" of a minute after midnight.
std::string clock_text(int minute);
// Whether `minute` falls in [start, end), the window crossing midnight when
// end < start; an empty window (start == end) holds no minute.
bool in_quiet_window(int start, int end, int minute);

}  // namespace zf::alerts
