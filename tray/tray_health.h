// The tray's reading of the dashboard's /status answer. Fails closed:
// whatever cannot be read as healthy is unhealthy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zf::tray {

// True exactly when `status` is an object whose `running` and
// `monitor_connected` are the boolean true and whose `monitor_error` is
// missing or falsy (null, false, 0, "", [] or {}).
bool tray_is_healthy(const nlohmann::json& status);

// The same for the raw body of an answer; absent or invalid JSON is false.
bool tray_is_healthy_body(const std::optional<std::string>& body);

}  // namespace zf::tray
