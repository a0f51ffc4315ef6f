// Start at login. Windows: the per-user Run value; macOS: a LaunchAgent;
// other systems have none and refuse.
#pragma once

namespace zf::system {

// Whether start at login is on, as the dashboard shows it. Never throws.
bool startup_enabled();
// Whether the registration starts this very copy (app_command("tray")).
// Never throws: every failure reads as false.
bool startup_configuration_valid();
// Throws std::runtime_error (or a subclass carrying the system's error) with
// the user-facing message on failure.
void set_startup(bool enabled);

}  // namespace zf::system
