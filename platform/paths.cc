/*
 * Works out where resources and data live, and builds the command line and address for the
 * application's roles. The path decisions take their inputs as arguments, and thin wrappers feed
 * them the environment, home directory and executable path. resource_dir() and data_dir() both
 * depend on frozen(), and all three keep their answer in a function-local static, so later
 * environment changes don't move them.
 */
#include "platform/paths.h"

#include "platform/files.h"
#include "platform/path_text.h"

namespace zf::platform {

namespace fs = std::filesystem;

fs::path installed_resource_dir(const fs::path& executable) {
  // Purely textual: /opt/z/bin/app gives /opt/z/share/zelor-fenwa, whether or not it exists.
  return (executable.parent_path() / ".." / "share" / "zelor-fenwa").lexically_normal();
}

fs::path default_data_dir_for(platform::System system, const std::optional<std::string>& local_app_data,
                              const fs::path& home) {
  if (system == platform::System::kWindows) {
    fs::path base = local_app_data ? utf8_path(*local_app_data) : home;
    return base / APP_NAME;
  }
  return home / "Library" / "Application Support" / APP_NAME;
}

fs::path choose_data_dir(const std::optional<std::string>& env_value, bool is_frozen, const fs::path& default_dir,
                         const fs::path& source_dir) {
  if (env_value) return env_value->empty() ? fs::current_path() : utf8_path(*env_value);
  return is_frozen ? default_dir : source_dir;
}

void create_private_dirs(const fs::path& dir) {
  // Ends the recursion at the nearest existing ancestor, or at the empty parent of a relative
  // path.
  if (dir.empty() || fs::is_directory(dir)) return;
  create_private_dirs(dir.parent_path());
  // The data directory will hold Telegram credentials and a bot token.
  platform::create_private_directory(dir);
}

bool frozen() {
  // The directory, not release.json itself, marks an installed copy: one that
  // lost its release file must fail on it, not pass for a development run.
  static const bool value = fs::is_directory(installed_resource_dir(platform::executable_path()));
  return value;
}

const fs::path& resource_dir() {
  static const fs::path value =
      frozen() ? installed_resource_dir(platform::executable_path()) : fs::path(ZELOR_SOURCE_DIR) / "resources";
  return value;
}

fs::path default_data_dir() {
  return default_data_dir_for(platform::current_system(), platform::get_env("LOCALAPPDATA"), platform::home_dir());
}

const fs::path& data_dir() {
  static const fs::path value = [] {
    fs::path dir = choose_data_dir(platform::get_env("ZELOR_DATA_DIR"), frozen(), default_data_dir(),
                                   fs::path(ZELOR_SOURCE_DIR));
    // Pins a relative value to the current working directory, so a later change of directory
    // cannot move the data.
    dir = fs::absolute(dir);
    create_private_dirs(dir);
    return dir;
  }();
  return value;
}

std::vector<std::string> app_command(std::string_view role) {
  // Separate elements, so a path with spaces stays one argument.
  return {path_utf8(platform::executable_path()), "--" + std::string(role)};
}

}  // namespace zf::platform

namespace zf::platform {

std::string dashboard_url(const std::optional<std::string>& port) {
  return "http://127.0.0.1:" + port.value_or("8765") + "/";
}

}  // namespace zf::platform
