// The packaged macOS application: "Zelor Fenwa.app" with the executable in
// Contents/MacOS, the resources and release.json in Contents/Resources, the
// TDLib library in Contents/Frameworks and an Info.plist that carries
// APP_ID. Assembled at build time by zelor-bundle; plain files and libplist,
// so the layout is built and read back on any system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zf::system {

inline constexpr std::string_view BUNDLE_NAME = "Zelor Fenwa.app";

struct BundleParts {
  std::filesystem::path executable;    // the built zelor-fenwa
  // Merged into Contents/Resources in order: resources/ and the build's
  // generated ones (cacert.pem).
  std::vector<std::filesystem::path> resources;
  std::filesystem::path release_file;  // the build's release.json
  std::filesystem::path tdjson;        // TDLib's JSON library, for Frameworks/libtdjson.dylib
};

// The bundle's Info.plist as XML, for `version`.
std::string info_plist(std::string_view version);

// Lays out dir/"Zelor Fenwa.app", replacing one already there, and returns
// its path. The release file is checked as the installed application will
// read it, and its version goes into Info.plist. Throws std::runtime_error
// (or filesystem_error) and leaves no bundle behind on failure.
std::filesystem::path assemble_bundle(const BundleParts& parts, const std::filesystem::path& dir);

}  // namespace zf::system
