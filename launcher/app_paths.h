// Where the application finds its resources and keeps its data, and the
// command line that starts each role. Values are fixed at first use.
//
// A packaged build is recognised by "release.json" in the installed
// resource directory (cmake --install puts it there); anything else is a
// development run, whose resources are the source tree's resources/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zf::app_paths {

inline constexpr std::string_view APP_NAME = "Zelor Fenwa";

bool frozen();
const std::filesystem::path& resource_dir();
std::filesystem::path default_data_dir();
// ZELOR_DATA_DIR (empty names the working directory), else the default
// (packaged) or the source tree (development). Created with its parents on
// first call, mode 0700 on POSIX.
const std::filesystem::path& data_dir();

// The command line that starts the executable in `role` ("tray",
// "dashboard" or "monitor"): the executable and "--" + role.
std::vector<std::string> app_command(std::string_view role);

}  // namespace zf::app_paths
