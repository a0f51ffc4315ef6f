// Build-time tool: assembles "Zelor Fenwa.app" in <directory> from the
// built executable, release.json, libtdjson.dylib and the resource
// directories.
#include <cstdio>
#include <exception>

#include "system/mac_bundle.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <directory> <executable> <release.json> <libtdjson> <resources>...\n", argv[0]);
    return 2;
  }
  try {
    zf::system::BundleParts parts{.executable = argv[2], .release_file = argv[3], .tdjson = argv[4]};
    for (int i = 5; i < argc; ++i) parts.resources.emplace_back(argv[i]);
    auto bundle = zf::system::assemble_bundle(parts, argv[1]);
    std::printf("%s\n", bundle.string().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
