#include "platform/process_settings.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zf::platform {

// The trim threshold also bounds what the top of each thread's arena keeps
// after a burst, which malloc_trim does not reach: 256 KB of it per arena.
void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void release_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void use_utf8_console_output() {}

void set_dll_directory(const std::filesystem::path&) {}

}  // namespace zf::platform
