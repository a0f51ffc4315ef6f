#include "platform/process_settings.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace zf::platform {

void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void limit_allocator_arenas([[maybe_unused]] int arenas) {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, arenas);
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
