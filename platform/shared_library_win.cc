/*
 * Loads a DLL by its full path and turns a failure into readable UTF-8 text for the caller. open()
 * keeps the module handle, which symbol() uses for its lookups.
 */
#include "platform/shared_library.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "platform/utf16_win.h"

namespace zf::platform {

namespace {

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                              nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, the pointer stays null and the size 0, which gives
  // an empty message.
  std::wstring message(text ? text : L"", size);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
    message.pop_back();
  // For example "error 126" for code 126.
  if (message.empty()) return "error " + std::to_string(code);
  return platform::narrow(message);
}

}  // namespace

std::optional<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path, std::string& error) {
  // The DLLs it needs are looked for in its own directory first, then as
  // usual (the SetDllDirectoryW directory included); that search wants an
  // absolute path.
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  // absolute() leaves an empty path when it fails; the path is then tried as given.
  const std::filesystem::path& full = absolute.empty() ? path : absolute;
  HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    // The code is read at once, before another system call can replace it.
    error = error_text(GetLastError());
    return std::nullopt;
  }
  return SharedLibrary(module);
}

void* SharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace zf::platform
