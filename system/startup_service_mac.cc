// macOS: a LaunchAgent in the user's Library, loaded into the GUI domain.
#include "system/startup_service.h"

#include "platform/paths.h"
#include "platform/platform.h"
#include "system/startup_logic.h"

namespace zf::system {

bool startup_configuration_valid() {
  try {
    // Finding the home directory and building the command stay inside the try, so their exceptions
    // read as false too.
    return system::mac_startup_configuration_valid(system::mac_plist(platform::home_dir()),
                                                          platform::app_command("tray"));
  } catch (...) {
    return false;
  }
}

// A LaunchAgent for another copy or command therefore shows as off, not as on but invalid.
bool startup_enabled() { return startup_configuration_valid(); }

void set_startup(bool enabled) {
  system::MacHost host{
      .home = platform::home_dir(), .data_dir = platform::data_dir(), .runner = &platform::system_runner()};
  system::mac_set_startup(enabled, host, platform::app_command("tray"));
}

}  // namespace zf::system
