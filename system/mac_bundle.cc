// The Info.plist keys are those Launch Services reads for a status-bar
// application: no Dock icon (LSUIElement), macOS 11 at least (the banner
// presentation of user notifications), and APP_ID as the identity the
// update installer demands of a downloaded bundle.
#include "system/mac_bundle.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/release.h"
#include "system/plist_doc.h"
#include "system/startup_logic.h"
#include "system/update_installer.h"

namespace zf::system {
namespace {

namespace fs = std::filesystem;

void set_string(plist_t dict, const char* key, std::string_view value) {
  plist_dict_set_item(dict, key, plist_new_string(std::string(value).c_str()));
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  using fs::perms;
  fs::permissions(to, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                          perms::others_exec);
}

}  // namespace

std::string info_plist(std::string_view version) {
  Plist dict(plist_new_dict());
  set_string(dict.get(), "CFBundleDevelopmentRegion", "pt_BR");
  set_string(dict.get(), "CFBundleDisplayName", "Zelor Fenwa");
  set_string(dict.get(), "CFBundleExecutable", BUNDLE_EXECUTABLE);
  set_string(dict.get(), "CFBundleIdentifier", APP_ID);
  set_string(dict.get(), "CFBundleInfoDictionaryVersion", "6.0");
  set_string(dict.get(), "CFBundleName", "Zelor Fenwa");
  set_string(dict.get(), "CFBundlePackageType", "APPL");
  set_string(dict.get(), "CFBundleShortVersionString", version);
  set_string(dict.get(), "CFBundleVersion", version);
  set_string(dict.get(), "LSMinimumSystemVersion", "11.0");
  plist_dict_set_item(dict.get(), "LSUIElement", plist_new_bool(1));
  plist_dict_set_item(dict.get(), "NSHighResolutionCapable", plist_new_bool(1));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict.get(), &xml, &length);
  if (xml == nullptr) throw std::runtime_error("Info.plist not written");
  std::string out(xml, length);
  std::free(xml);
  return out;
}

fs::path assemble_bundle(const BundleParts& parts, const fs::path& dir) {
  fs::path bundle = dir / BUNDLE_NAME;
  fs::path contents = bundle / "Contents";
  fs::remove_all(bundle);
  try {
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Frameworks");
    fs::create_directories(contents / "Resources");
    for (const fs::path& dir : parts.resources) {
      if (!fs::is_directory(dir)) throw std::runtime_error("no resource directory " + dir.string());
      fs::copy(dir, contents / "Resources", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    fs::copy_file(parts.release_file, contents / "Resources" / "release.json",
                  fs::copy_options::overwrite_existing);
    // Read as the installed application will read it, so a bad file fails
    // here rather than at every start of the user's copy.
    std::string version = platform::read_release(true, contents / "Resources").at("version").get<std::string>();
    copy_program(parts.executable, contents / "MacOS" / BUNDLE_EXECUTABLE);
    // The name the packaged build looks for (tdjson_candidates).
    copy_program(parts.tdjson, contents / "Frameworks" / "libtdjson.dylib");
    write_text(contents / "Info.plist", info_plist(version));
    write_text(contents / "PkgInfo", "APPL????");
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    throw;
  }
  return bundle;
}

}  // namespace zf::system
