/*
 * Assembles small application bundles from text files in a temporary directory and checks what
 * system::assemble_bundle leaves on disk. The fixture writes the inputs and parts() points at
 * them; the first test then follows the finished tree through the readers that depend on its
 * layout: installed_resource_dir, read_release, installed_app and the property list parser. The
 * second test spoils one input at a time and expects an exception and no bundle.
 */
#include "system/mac_bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/release.h"
#include "system/plist_doc.h"
#include "system/startup_logic.h"
#include "system/update_installer.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

class MacBundle : public ::testing::Test {
 protected:
  MacBundle() {
    testing::write_file(dir_ / "zelor-fenwa", "executable");
    testing::write_file(dir_ / "tdjson-universal.dylib", "library");
    testing::write_file(dir_ / "resources" / "templates" / "dashboard.html", "page");
    testing::write_file(dir_ / "resources" / "static" / "branding" / "tray-active.png", "png");
    testing::write_file(dir_ / "generated" / "cacert.pem", "roots");
    testing::write_file(dir_ / "release.json", R"({"version": "3.1.4", "channel": "test"})");
  }

  // Both resource directories end up merged in Contents/Resources: the first test finds
  // templates/dashboard.html from the one and cacert.pem from the other directly below it.
  system::BundleParts parts() const {
    return {.executable = dir_ / "zelor-fenwa",
            .resources = {dir_ / "resources", dir_ / "generated"},
            .release_file = dir_ / "release.json",
            .tdjson = dir_ / "tdjson-universal.dylib"};
  }

  testing::TempDir dir_;
};

std::string dict_string(plist_t dict, const char* key) {
  return system::string_value(plist_dict_get_item(dict, key)).value_or("<none>");
}

// The type is checked first because plist_get_bool_val fits only boolean nodes. A missing key or a
// string such as "true" therefore reads as false.
bool dict_bool(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  uint8_t value = 0;
  if (node != nullptr && plist_get_node_type(node) == PLIST_BOOLEAN) plist_get_bool_val(node, &value);
  return value != 0;
}

}  // namespace

// The layout the installed application and the update installer rely on:
// the executable where installed_app() finds the bundle, the resources where
// the packaged build reads them, and an Info.plist with APP_ID.
TEST_F(MacBundle, LaysOutTheApplicationAndReadsBackItsInfoPlist) {
  // A leftover at the output path must be gone afterwards, which proves that assembly replaces an
  // existing bundle instead of copying over it.
  testing::write_file(dir_ / "out" / "Zelor Fenwa.app" / "Contents" / "stale", "from an earlier build");
  fs::path bundle = system::assemble_bundle(parts(), dir_ / "out");
  EXPECT_EQ(dir_ / "out" / "Zelor Fenwa.app", bundle);
  EXPECT_FALSE(fs::exists(bundle / "Contents" / "stale"));

  fs::path executable = bundle / "Contents" / "MacOS" / "Zelor Fenwa";
  EXPECT_EQ("executable", testing::read_file(executable));
  // The mask keeps the set-id and sticky bits as well, so an extra bit fails here just as a
  // missing execute bit does.
  EXPECT_EQ(fs::perms(0755), fs::status(executable).permissions() & fs::perms::mask);
  EXPECT_EQ("library", testing::read_file(bundle / "Contents" / "Frameworks" / "libtdjson.dylib"));
  EXPECT_EQ(bundle / "Contents" / "Resources", platform::installed_resource_dir(executable));
  EXPECT_EQ("page", testing::read_file(bundle / "Contents" / "Resources" / "templates" / "dashboard.html"));
  EXPECT_TRUE(fs::exists(bundle / "Contents" / "Resources" / "static" / "branding" / "tray-active.png"));
  EXPECT_EQ("roots", testing::read_file(bundle / "Contents" / "Resources" / "cacert.pem"));
  EXPECT_EQ("3.1.4", platform::read_release(true, bundle / "Contents" / "Resources").at("version"));
  // The expected path is canonical because on macOS temporary directories usually lie below /var,
  // a link to /private/var; comparing the plain path could fail for the same directory.
  EXPECT_EQ(fs::canonical(bundle), system::installed_app(executable));

  system::Plist root = system::parse(testing::read_file(bundle / "Contents" / "Info.plist"));
  ASSERT_TRUE(root);
  ASSERT_EQ(PLIST_DICT, plist_get_node_type(root.get()));
  EXPECT_EQ(std::string(system::APP_ID), dict_string(root.get(), "CFBundleIdentifier"));
  EXPECT_EQ("Zelor Fenwa", dict_string(root.get(), "CFBundleExecutable"));
  EXPECT_EQ("Zelor Fenwa", dict_string(root.get(), "CFBundleName"));
  EXPECT_EQ("APPL", dict_string(root.get(), "CFBundlePackageType"));
  EXPECT_EQ("3.1.4", dict_string(root.get(), "CFBundleShortVersionString"));
  EXPECT_EQ("3.1.4", dict_string(root.get(), "CFBundleVersion"));
  EXPECT_EQ("11.0", dict_string(root.get(), "LSMinimumSystemVersion"));
  EXPECT_TRUE(dict_bool(root.get(), "LSUIElement"));
  // The swap script stops the running copy by this executable's path.
  EXPECT_NE(std::string::npos, system::swap_script().find("$target/Contents/MacOS/Zelor Fenwa\""));
}

TEST_F(MacBundle, ABadReleaseFileOrAMissingPartLeavesNoBundle) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  for (const Case& c : std::vector<Case>{
           {"release of two numbers",
            [&] { testing::write_file(dir_ / "release.json", R"({"version": "3.1", "channel": "stable"})"); }},
           {"no TDLib", [&] { fs::remove(dir_ / "tdjson-universal.dylib"); }},
           {"no generated resources", [&] { fs::remove_all(dir_ / "generated"); }},
       }) {
    SCOPED_TRACE(c.name);
    // Cases share one directory, so the three inputs they alter are restored before arrange().
    // Otherwise the version "3.1" of the first case would still be there in the later ones, which
    // would then throw for the wrong reason.
    testing::write_file(dir_ / "release.json", R"({"version": "3.1.4", "channel": "test"})");
    testing::write_file(dir_ / "tdjson-universal.dylib", "library");
    testing::write_file(dir_ / "generated" / "cacert.pem", "roots");
    c.arrange();
    EXPECT_ANY_THROW(system::assemble_bundle(parts(), dir_ / "out"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "Zelor Fenwa.app"));
  }
}

}  // namespace zf
