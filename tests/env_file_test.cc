/*
 * Loads a written .env file into the real process environment and compares the variables with what
 * each line should yield, then checks the helpers that set, remove and restore variables. The
 * environment is shared by the whole test process, so the names carry a ZF_T_ prefix of their own.
 */
#include "platform/env_file.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf::platform {
namespace {

TEST(EnvFile, FillsOnlyWhatIsNotSet) {
  testing::TempDir dir;
  // The byte order mark must not become part of the first name. "#" begins a comment after a space
  // but not inside a#b. Single quotes keep backslash and n as two characters, while double quotes
  // turn them into a line feed.
  testing::write_file(dir / ".env",
                      "\xEF\xBB\xBFZF_T_PLAIN=abc\n"
                      "# a comment\n"
                      "\n"
                      "export ZF_T_EXPORTED = 42 \r\n"
                      "ZF_T_COMMENTED=value # note\n"
                      "ZF_T_HASH=a#b\n"
                      "ZF_T_SINGLE='x # y \\n'\n"
                      "ZF_T_DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
                      "ZF_T_EMPTY=\n"
                      "ZF_T_EQUALS=a=b\n"
                      "not a variable line\n"
                      "ZF_T_UNCLOSED=\"open\n"
                      "ZF_T_PRESET=from file\n"
                      "ZF_T_PRESET_EMPTY=from file\n");
  // Set before the load, so that the file's line for the same name has something to lose against.
  testing::set_env("ZF_T_PRESET", "from environment");
  testing::set_env("ZF_T_PRESET_EMPTY", "");
  load_env_file(dir / ".env");

  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"ZF_T_PLAIN", "abc"},
      {"ZF_T_EXPORTED", "42"},
      {"ZF_T_COMMENTED", "value"},
      {"ZF_T_HASH", "a#b"},
      {"ZF_T_SINGLE", "x # y \\n"},
      {"ZF_T_DOUBLE", "line\nnext \"q\""},
      {"ZF_T_EMPTY", ""},
      {"ZF_T_EQUALS", "a=b"},
      {"ZF_T_UNCLOSED", std::nullopt},
      {"ZF_T_PRESET", "from environment"},
      {"ZF_T_PRESET_EMPTY", ""},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(value, platform::get_env(name)) << name;
}

TEST(EnvFile, MissingFileIsNoError) {
  testing::TempDir dir;
  EXPECT_NO_THROW(load_env_file(dir / ".env"));
}

// The seam the tests set the environment through: an empty value stays set,
// removal is silent when nothing is there, and a scoped value leaves behind
// exactly what it found.
TEST(ProcessEnvironment, SetRemoveAndRestore) {
  testing::set_env("ZF_T_SEAM", "");
  EXPECT_EQ(get_env("ZF_T_SEAM"), "");
  unset_env("ZF_T_SEAM");
  EXPECT_EQ(get_env("ZF_T_SEAM"), std::nullopt);
  EXPECT_NO_THROW(unset_env("ZF_T_SEAM"));
  {
    testing::ScopedEnv scoped("ZF_T_SEAM", "inside");
    EXPECT_EQ(get_env("ZF_T_SEAM"), "inside");
  }
  EXPECT_EQ(get_env("ZF_T_SEAM"), std::nullopt);
  // The scope above began with no variable and had to remove its own; this one begins with a value
  // and must put it back.
  set_env("ZF_T_SEAM", "before");
  {
    testing::ScopedEnv scoped("ZF_T_SEAM", std::filesystem::path("a") / "b");
    EXPECT_EQ(get_env("ZF_T_SEAM"), path_utf8(std::filesystem::path("a") / "b"));
  }
  EXPECT_EQ(get_env("ZF_T_SEAM"), "before");
  // Leaves nothing behind for tests that run later in the same process.
  unset_env("ZF_T_SEAM");
}

}  // namespace
}  // namespace zf::platform
