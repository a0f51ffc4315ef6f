// Build-time tool: writes <directory>/release.json from ZELOR_BUILD_VERSION
// and ZELOR_BUILD_CHANNEL, failing the build on a bad value.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "platform/path_text.h"
#include "platform/process_settings.h"
#include "platform/release.h"

int main(int argc, char** argv) {
  zf::platform::use_utf8_console_output();
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  try {
    auto path = zf::platform::write_build_config(argv[1]);
    std::printf("%s\n", zf::platform::path_utf8(path).c_str());
    return 0;
  } catch (const std::exception& error) {
    // A stale file from an earlier build must not be installed instead.
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(argv[1]) / "release.json", ignored);
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
