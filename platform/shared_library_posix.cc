/*
 * A SharedLibrary holds just the handle from dlopen, which symbol() passes to dlsym; dlerror is
 * read once after a failure, because reading clears it.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace zf::platform {

std::optional<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path, std::string& error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = why ? why : "cannot be opened";
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zf::platform
