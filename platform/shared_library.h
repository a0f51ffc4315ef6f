// A library loaded at run time (dlopen, LoadLibrary) and never unloaded:
// what it starts (TDLib's threads) may live until the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zf::platform {

class SharedLibrary {
 public:
  // The library at `path` with its own symbols resolved now; absent, with
  // the system's reason in `error`, when it cannot be loaded.
  static std::optional<SharedLibrary> open(const std::filesystem::path& path, std::string& error);
  // The address of an exported function; nullptr when there is none.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace zf::platform
