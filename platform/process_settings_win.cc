#include "platform/process_settings.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace zf::platform {

void keep_freed_memory() {}
void release_freed_memory() {}

// Binary mode too: text mode would turn every "\n" into "\r\n" in what
// the monitor prints for a reader that expects the POSIX bytes.
void use_utf8_console_output() {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void set_dll_directory(const std::filesystem::path& dir) {
  SetDllDirectoryW(dir.empty() ? nullptr : dir.c_str());
}

}  // namespace zf::platform
