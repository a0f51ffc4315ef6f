// Paths as UTF-8 text and back, the same on every system: std::filesystem's
// own narrow form is the ANSI code page on Windows, where a name with
// accents would not survive string() or path(std::string).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zf::platform {

inline std::string path_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace zf::platform
