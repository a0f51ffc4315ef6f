#include <windows.h>

#include <string>

#include "platform/append_file.h"

namespace zf::platform {

bool append_line(const std::filesystem::path& file, std::string_view line) {
  std::string whole(line);
  whole += "\r\n";
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of
  // the file as one step, as O_APPEND does. The file inherits the data
  // directory's owner-only access.
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(handle, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr);
  CloseHandle(handle);
  return ok && written == whole.size();
}

}  // namespace zf::platform
