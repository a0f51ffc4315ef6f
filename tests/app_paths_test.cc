#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf::platform {
namespace {

namespace fs = std::filesystem;
using platform::System;

TEST(AppPaths, DataDirChoice) {
  struct Case {
    std::optional<std::string> env;
    bool frozen;
    fs::path expected;
  };
  // A set variable wins whatever `frozen` says; `frozen` decides only when it is unset. An empty
  // value counts as set and means the current directory, not a default.
  const Case cases[] = {
      {std::nullopt, true, "/default"},
      {std::nullopt, false, "/source"},
      {"/chosen", true, "/chosen"},
      {"/chosen", false, "/chosen"},
      {"", true, fs::current_path()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, choose_data_dir(c.env, c.frozen, "/default", "/source"))
        << c.env.value_or("(unset)") << " frozen=" << c.frozen;
  }
}

TEST(AppPaths, DefaultDataDirPerSystem) {
  EXPECT_EQ(fs::path("/home/u/Library/Application Support/Zelor Fenwa"),
            default_data_dir_for(System::kLinux, "C:/ignored", "/home/u"));
  EXPECT_EQ(fs::path("/Users/u/Library/Application Support/Zelor Fenwa"),
            default_data_dir_for(System::kMacos, std::nullopt, "/Users/u"));
  // On Windows the second argument is the base when present; without it the home directory takes
  // its place.
  EXPECT_EQ(fs::path("/appdata/Zelor Fenwa"), default_data_dir_for(System::kWindows, "/appdata", "/home/u"));
  EXPECT_EQ(fs::path("/home/u/Zelor Fenwa"), default_data_dir_for(System::kWindows, std::nullopt, "/home/u"));
}

TEST(AppPaths, InstalledResourcesBesideTheBinDirectoryOrInTheBundle) {
  EXPECT_EQ(fs::path("/opt/zf/share/zelor-fenwa"), installed_resource_dir("/opt/zf/bin/zelor-fenwa"));
  EXPECT_EQ(fs::path("/Applications/Zelor Fenwa.app/Contents/Resources"),
            installed_resource_dir("/Applications/Zelor Fenwa.app/Contents/MacOS/Zelor Fenwa"));
  EXPECT_EQ(fs::path("/opt/share/zelor-fenwa"), installed_resource_dir("/opt/MacOS/zelor-fenwa"));
}

TEST(AppPaths, CreatedDirectoriesArePrivateExistingOnesUntouched) {
  testing::TempDir dir;
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
  // Gives the parent a known mode wider than 0700, so that the check below would notice if
  // create_private_dirs tightened a directory it did not make.
  fs::permissions(dir.path(), fs::perms(0755));
  create_private_dirs(dir / "a/b");
  // The intermediate "a" must be as private as the leaf "a/b".
  for (auto made : {dir / "a", dir / "a/b"}) {
    ASSERT_TRUE(fs::is_directory(made)) << made;
    // Windows has no modes: the directories take the per-user folder's
    // access list.
    if (current_system() != System::kWindows) {
      EXPECT_EQ(fs::perms(0700), mode(made)) << made;
    }
  }
  if (current_system() != System::kWindows) {
    EXPECT_EQ(fs::perms(0755), mode(dir.path()));
  }

  // A file where a directory belongs is an error here, not later.
  testing::write_file(dir / "file", "");
  EXPECT_THROW(create_private_dirs(dir / "file"), std::system_error);
  // Here the file stands in the middle of the path, not at its end.
  EXPECT_THROW(create_private_dirs(dir / "file" / "data"), std::system_error);
}

TEST(AppPaths, RoleCommandRunsThisExecutable) {
  auto command = app_command("monitor");
  ASSERT_EQ(2u, command.size());
  EXPECT_EQ(path_utf8(platform::executable_path()), command[0]);
  EXPECT_EQ("--monitor", command[1]);
}

}  // namespace
}  // namespace zf::platform
