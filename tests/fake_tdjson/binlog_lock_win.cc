/*
 * Locks the binlog with LockFileEx on a handle that stays open as the lock, and reads variables
 * through the Win32 API as UTF-8.
 */
#include <windows.h>

#include "binlog_lock.h"

namespace fake_tdjson {

std::intptr_t lock_binlog(const std::filesystem::path& binlog) {
  // Sharing lets a second opener get a handle, so it is LockFileEx that refuses it, at once.
  HANDLE file = CreateFileW(binlog.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(file);
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(file);
}

void unlock_binlog(std::intptr_t lock) { CloseHandle(reinterpret_cast<HANDLE>(lock)); }

std::string environment_value(const char* name) {
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return "";
  // The first size counts the terminating null and the second call's result does not, so resize
  // drops it: "abc" gives 4, then 3.
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  int bytes = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), text.data(), bytes, nullptr, nullptr);
  return text;
}

}  // namespace fake_tdjson
