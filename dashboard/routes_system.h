// The dashboard's routes for the application itself: start at login, update
// checks, preferences, notice and installation, the terms page and the
// complete removal. Request threads only; the routes keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/server.h"
#include "platform/platform.h"
#include "system/update_service.h"

namespace zf::dashboard {

// Everything the routes reach beyond the store. The dashboard passes
// system_routes_host(); tests pass their own system, feed and starter.
struct SystemRoutesHost {
  platform::System system = platform::System::kLinux;
  std::string version;  // APP_VERSION
  system::Updater updater;
  std::function<void(bool enabled)> set_startup;  // throws on failure
  std::function<void()> stop_monitor;
  // Starts argv detached (a session or process group of its own) without
  // waiting; throws when it cannot be started.
  std::function<void(const std::vector<std::string>& argv)> start_detached;
  std::filesystem::path templates_dir;
  std::filesystem::path home;
  std::filesystem::path data_dir;
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
  // Windows, on an installed copy: the installation's own uninstaller,
  // which the removal runs (it ends the program, then removes it with its
  // Apps entry, shortcut, Run value and data).
  std::optional<std::filesystem::path> uninstaller;
};
SystemRoutesHost system_routes_host();

void register_system_routes(Router& router, const SystemRoutesHost& host);
void register_system_routes(Router& router);

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);
// The page answered once an update was handed over, showing `message`.
std::string update_ready_page(std::string_view message);

// A word for the POSIX shell: unchanged when made only of letters, digits
// and _@%+=:,./-, else in single quotes.
std::string posix_quote(std::string_view text);
// The /bin/sh command line of the macOS removal.
std::string macos_removal_script(const std::filesystem::path& launch_agent, const std::filesystem::path& data_dir);
// The uninstaller of the Windows package that `executable` belongs to
// (bin\ of the installation); absent when there is none.
std::optional<std::filesystem::path> installed_uninstaller(const std::filesystem::path& executable);
// The command line of the Windows removal by the installation's uninstaller.
std::vector<std::string> uninstaller_removal_command(const std::filesystem::path& uninstaller);
// The powershell command line of the Windows removal of a copy that was not
// installed, argv[0] first.
std::vector<std::string> windows_removal_command(const std::filesystem::path& app_dir);

}  // namespace zf::dashboard
