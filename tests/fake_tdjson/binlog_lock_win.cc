#include <windows.h>

#include "binlog_lock.h"

namespace fake_tdjson {

std::intptr_t lock_binlog(const std::filesystem::path& binlog) {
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

}  // namespace fake_tdjson
