// Freshness of the monitor's connection heartbeat, as /status reports it.
#pragma once

#include <optional>
#include <string_view>

namespace zf::dashboard {

// True when `raw` reads as seconds since the Unix epoch (a finite decimal
// number) and is between 0 and 35 seconds older than `now` (the real clock
// when absent). Absent, empty or other text is never fresh.
bool connection_is_fresh(std::optional<std::string_view> raw, std::optional<double> now = std::nullopt);

}  // namespace zf::dashboard
