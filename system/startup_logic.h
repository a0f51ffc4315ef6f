// Start at login for Windows (the per-user Run value) and macOS (a
// LaunchAgent loaded with launchctl), written against seams so that both run
// on any system. startup_service picks the one of the running system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"

namespace zf::system {

// The application's reverse-DNS identity: LaunchAgent label and file name,
// and the bundle identifier a downloaded macOS update must carry.
inline constexpr std::string_view APP_ID = "br.com.zelorfenwa.app";
inline constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view RUN_VALUE_NAME = "Zelor Fenwa";

// The Run key under HKEY_CURRENT_USER. Each call opens and closes the key.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // The value as text; absent when the key or the value does not exist.
  // Throws std::system_error on any other registry failure.
  virtual std::optional<std::string> read(std::string_view name) = 0;
  // Writes a REG_SZ value, creating the key when missing; throws.
  virtual void write(std::string_view name, std::string_view value) = 0;
  // Deletes the value; a missing one is no error; throws otherwise.
  virtual void remove(std::string_view name) = 0;
};

// Every element of the command in double quotes, joined by one space.
std::string run_value(const std::vector<std::string>& command);
// Whether a value "Zelor Fenwa" exists; never throws.
bool windows_startup_enabled(RunKey& key);
// Whether the value starts exactly `expected`, whose program exists.
bool windows_startup_configuration_valid(RunKey& key, const std::vector<std::string>& expected);
void windows_set_startup(RunKey& key, bool enabled, const std::vector<std::string>& command);

struct MacHost {
  std::filesystem::path home;
  std::filesystem::path data_dir;
  platform::ProcessRunner* runner = nullptr;  // runs id and launchctl
  std::string tool_path = std::string(platform::SYSTEM_PROGRAM_PATH);  // where they are found
};

// ~/Library/LaunchAgents/<APP_ID>.plist
std::filesystem::path mac_plist(const std::filesystem::path& home);
// The LaunchAgent document (XML, keys in alphabetical order).
std::string launch_agent_plist(const std::vector<std::string>& command, const std::filesystem::path& data_dir);
// Whether the LaunchAgent file starts exactly `expected`; never throws.
bool mac_startup_configuration_valid(const std::filesystem::path& plist, const std::vector<std::string>& expected);
// Writes and loads the LaunchAgent, or unloads and deletes it. Throws
// std::runtime_error: the Portuguese refusals, or the system's own error.
void mac_set_startup(bool enabled, const MacHost& host, const std::vector<std::string>& command);

}  // namespace zf::system
