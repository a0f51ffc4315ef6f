// Which TDLib library file each system and architecture looks for, and
// what loading reports when a candidate is no library.
#include "telegram/tdjson_library.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "telegram/telegram_errors.h"
#include "tests/test_support.h"

namespace zf::telegram {
namespace {

using platform::Architecture;
using platform::System;

// Rows without a prebuilt package, such as Linux on kOther, still expect a file name, so the two
// lookups are checked independently. Windows on kArm64 expects the win32-x64 package.
TEST(TdjsonLibrary, FileNameAndPrebuiltPackagePerSystemAndArchitecture) {
  struct Case {
    System system;
    Architecture architecture;
    std::string file;
    std::optional<std::string> prebuilt;
  };
  const std::string packages = "node_modules/@prebuilt-tdlib/";
  for (const Case& c : {
           Case{System::kLinux, Architecture::kX64, "libtdjson.so", packages + "linux-x64-glibc/libtdjson.so"},
           Case{System::kLinux, Architecture::kArm64, "libtdjson.so", packages + "linux-arm64-glibc/libtdjson.so"},
           Case{System::kLinux, Architecture::kOther, "libtdjson.so", std::nullopt},
           Case{System::kMacos, Architecture::kArm64, "libtdjson.dylib", packages + "darwin-arm64/libtdjson.dylib"},
           Case{System::kMacos, Architecture::kX64, "libtdjson.dylib", packages + "darwin-x64/libtdjson.dylib"},
           Case{System::kWindows, Architecture::kX64, "tdjson.dll", packages + "win32-x64/tdjson.dll"},
           Case{System::kWindows, Architecture::kArm64, "tdjson.dll", packages + "win32-x64/tdjson.dll"},
       }) {
    SCOPED_TRACE(c.file + " " + std::to_string(static_cast<int>(c.architecture)));
    EXPECT_EQ(tdjson_file_name(c.system), c.file);
    std::optional<std::string> prebuilt;
    // The generic form uses forward slashes on every system, so one set of expected strings also
    // holds on Windows. No path leaves prebuilt empty, which equals the table's nullopt.
    if (auto path = prebuilt_tdjson(c.system, c.architecture)) prebuilt = path->generic_string();
    EXPECT_EQ(prebuilt, c.prebuilt);
  }
  // With no argument, the name must be the one for the system running the test.
  EXPECT_EQ(tdjson_file_name(), tdjson_file_name(platform::current_system()));
}

TEST(TdjsonLibrary, AFileThatIsNoLibraryIsReportedWithTheSystemsReason) {
  testing::TempDir dir;
  std::filesystem::path fake = dir / "libtdjson.so";
  testing::write_file(fake, "not a library");
  try {
    load_tdjson({fake});
    FAIL() << "loaded a text file";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kLibraryMissing);
    std::string text = error.what();
    // The error text is expected to hold the path tried, followed by a reason in brackets.
    std::string tried = fake.string() + " (";
    std::size_t at = text.find(tried);
    ASSERT_NE(at, std::string::npos) << text;
    // A closing bracket straight after the opening one would mean an empty reason.
    EXPECT_NE(text.substr(at + tried.size(), 1), ")") << "no reason given: " << text;
    // The file does exist, so "not found" would hide the loader's real complaint.
    EXPECT_EQ(text.find("(not found)"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zf::telegram
