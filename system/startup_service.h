// Start at login. Windows: the per-user Run value; macOS: a LaunchAgent;
// other systems have none and refuse.
#pragma once

namespace zf::startup_service {

bool startup_enabled();
bool startup_configuration_valid();
// Throws std::runtime_error with the user-facing message on failure.
void set_startup(bool enabled);

}  // namespace zf::startup_service
