// The installation of a downloaded update: the process-wide guard, the
// download checked against its SHA-256 digest and each system's hand-over.
// Everything the hand-over needs from the system comes through InstallHost,
// so the Windows and macOS paths run anywhere against fakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"
#include "system/update_service.h"

namespace zf::system {

// Set to "1" for the Windows setup program: it begins as a fresh
// application instead of inheriting the running one's environment.
inline constexpr std::string_view FRESH_START_ENV = "ZELOR_RESET_ENVIRONMENT";
inline constexpr std::size_t DOWNLOAD_CHUNK = 1048576;

using Environment = std::vector<std::pair<std::string, std::string>>;

struct InstallHost {
  platform::System system = platform::System::kLinux;
  bool packaged = false;
  std::filesystem::path executable;
  std::filesystem::path temp_dir;      // parent of the work directory
  std::filesystem::path resource_dir;  // empty when there is none
  std::filesystem::path ca_bundle;     // the only trust anchors of the download
  platform::ProcessRunner* runner = nullptr;
  // Where hdiutil, ditto, codesign and open are looked up, PATH-style: the
  // system's own directories in production, never the user's PATH.
  std::string tool_path = std::string(platform::SYSTEM_PROGRAM_PATH);
  // Starts argv detached with `extra` set over the environment, as
  // platform::start_detached does; throws when it cannot be started.
  std::function<void(const std::vector<std::string>& argv, const Environment& extra)> start_detached;
  // Windows DLL search directory; an empty path restores the default.
  std::function<void(const std::filesystem::path&)> set_dll_directory;
};

// The host of this process: its system, executable, temporary folder,
// shipped CA bundle and real programs.
InstallHost production_host();

// The nearest ".app" directory above `executable` (links resolved).
std::optional<std::filesystem::path> installed_app(const std::filesystem::path& executable);

// One installation without the guard; returns the message to show, throws
// system::UpdateError (and, untranslated, a failure to create the
// work directory).
std::string install_with(const system::UpdateResult& result, const InstallHost& host);

// Downloads, verifies and hands over an "available" result with the
// production host; returns the message to show, throws UpdateError.
// Serialised process-wide.
std::string install_update(const system::UpdateResult& result);

// Serialises installations without waiting and keeps new ones out for two
// minutes of the monotonic clock after a successful hand-over.
class InstallGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit InstallGuard(Clock clock);
  std::string run(const std::function<std::string()>& install);

 private:
  std::mutex lock_;
  Clock clock_;
  std::chrono::steady_clock::time_point pending_until_{};
};

// The executable inside the macOS bundle, Contents/MacOS/<this>: the
// application's name, as the bundle's Info.plist gives it.
inline constexpr std::string_view BUNDLE_EXECUTABLE = "Zelor Fenwa";

// The macOS swap script: waits for the running app to end, copies the
// staged bundle over it, reopens it and removes the work directory.
std::string swap_script();

}  // namespace zf::system
