/*
 * Makes directories with the permissions they get by default and leaves creating a file to whoever
 * opens it.
 */
#include "platform/files.h"

#include <random>
#include <string>

namespace zf::platform {

namespace fs = std::filesystem;

void create_private_file(const fs::path&) {}

void create_private_directory(const fs::path& dir) { fs::create_directory(dir); }

fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  std::random_device random;
  while (true) {
    fs::path candidate = parent / (std::string(prefix) + std::to_string(random()));
    // False means the name is taken, so another number is drawn; a missing parent throws.
    if (fs::create_directory(candidate)) return candidate;
  }
}

}  // namespace zf::platform
