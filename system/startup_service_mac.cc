// macOS: a LaunchAgent in the user's Library, loaded into the GUI domain.
#include "system/startup_service.h"

#include "platform/paths.h"
#include "platform/platform.h"
#include "system/startup_logic.h"

namespace zf::startup_service {

bool startup_configuration_valid() {
  try {
    return startup_logic::mac_startup_configuration_valid(startup_logic::mac_plist(platform::home_dir()),
                                                          app_paths::app_command("tray"));
  } catch (...) {
    return false;
  }
}

bool startup_enabled() { return startup_configuration_valid(); }

void set_startup(bool enabled) {
  startup_logic::MacHost host{
      .home = platform::home_dir(), .data_dir = app_paths::data_dir(), .runner = &platform::system_runner()};
  startup_logic::mac_set_startup(enabled, host, app_paths::app_command("tray"));
}

}  // namespace zf::startup_service
