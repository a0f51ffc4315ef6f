#include "platform/process_settings.h"

#include <windows.h>

namespace zf::platform {

void keep_freed_memory() {}

void use_utf8_console_output() { SetConsoleOutputCP(CP_UTF8); }

void set_dll_directory(const std::filesystem::path& dir) {
  SetDllDirectoryW(dir.empty() ? nullptr : dir.c_str());
}

}  // namespace zf::platform
