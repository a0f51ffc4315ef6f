// UTF-8 <-> UTF-16 for the Windows API calls of this module (Windows only).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace zf::platform {

// The first call, given no buffer, returns the size needed; the second fills it. An explicit
// length means no terminator is counted. With flags 0, ill-formed bytes become U+FFFD instead of
// failing the call.
inline std::wstring widen(std::string_view text) {
  // The API rejects a length of 0, so empty text returns early.
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace zf::platform
