// Where the application finds its resources and keeps its data, and the
// command line that starts each role. Values are fixed at first use.
//
// A packaged build is recognised by the installed resource directory,
// <directory of the executable>/../share/zelor-fenwa, which cmake --install
// fills with the resources and release.json; anything else is a development
// run, whose resources are the source tree's resources/.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace zf::platform {

inline constexpr std::string_view APP_NAME = "Zelor Fenwa";
// The Windows package's uninstaller, beside bin\ in the installation.
inline constexpr std::string_view UNINSTALLER_NAME = "Desinstalar Zelor Fenwa.exe";
// What that uninstaller leaves in the data directory when it keeps the
// data: the next installation is a fresh one, not an update.
inline constexpr std::string_view UNINSTALLED_MARK = ".uninstalled";

// Whether this is a packaged build (above); fixed at first call.
bool frozen();
// Templates, static files and release.json: the installed resource directory
// of a packaged build, else the source tree's resources/.
const std::filesystem::path& resource_dir();
// The per-user default (see default_data_dir_for), whatever the kind of run.
std::filesystem::path default_data_dir();
// ZELOR_DATA_DIR (empty names the working directory), else the default
// (packaged) or the source tree (development). Created with its parents on
// first call, mode 0700 on POSIX.
const std::filesystem::path& data_dir();

// The command line that starts the executable in `role` ("tray",
// "dashboard" or "monitor"): the executable and "--" + role. A development
// run executes the built binary as well, so both kinds of run agree.
std::vector<std::string> app_command(std::string_view role);

// The decisions behind the values above, free of process-wide state.

// Where the system's own programs (hdiutil, afplay...) are looked up,
// PATH-style: never the user's PATH, which could put another program first.
inline constexpr std::string_view SYSTEM_PROGRAM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";
// The first executable file `name` in the directories of `search_path`
// (separated by ':'); absent when none holds one.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// <directory of `executable`>/../share/zelor-fenwa, lexically normalised;
// Contents/Resources for an executable in an application bundle's
// Contents/MacOS.
std::filesystem::path installed_resource_dir(const std::filesystem::path& executable);
// LOCALAPPDATA (else home) on Windows, home/Library/Application Support
// elsewhere; then APP_NAME.
std::filesystem::path default_data_dir_for(platform::System system,
                                           const std::optional<std::string>& local_app_data,
                                           const std::filesystem::path& home);
// The ZELOR_DATA_DIR value wins when set (empty: the working directory).
std::filesystem::path choose_data_dir(const std::optional<std::string>& env_value, bool frozen,
                                      const std::filesystem::path& default_dir,
                                      const std::filesystem::path& source_dir);
// Creates `dir` and its missing parents; each directory made here gets mode
// 0700 on POSIX, existing ones are left as they are.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace zf::platform

namespace zf::platform {

// The dashboard's address: "http://127.0.0.1:" + `port` (the ZELOR_PORT
// text, unchecked; "8765" when absent) + "/".
std::string dashboard_url(const std::optional<std::string>& port);

}  // namespace zf::platform
