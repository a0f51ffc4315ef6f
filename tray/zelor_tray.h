// The tray role: starts and supervises the dashboard, shows health.
#pragma once

namespace zf::zelor_tray {

// Runs the tray until it quits; returns the exit status.
int main();

}  // namespace zf::zelor_tray
