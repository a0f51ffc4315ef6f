// The optional ".env" file of the data directory.
#pragma once

#include <filesystem>

namespace zf {

// Reads KEY=VALUE lines and sets each variable that is not yet set in the
// environment. A missing file is no error.
void load_env_file(const std::filesystem::path& path);

}  // namespace zf
