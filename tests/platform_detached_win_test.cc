// The detached start on Windows, as the update installer hands over to the
// setup program: its arguments and the extra variable reach the program, and
// a program that cannot be started is an error.
#include <gtest/gtest.h>

#include <system_error>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

TEST(DetachedStart, PassesTheArgumentsAndTheExtraVariable) {
  testing::TempDir dir;
  // cmd reads a forward slash as the start of a switch.
  auto windows_path = [](const fs::path& path) { return platform::path_utf8(fs::absolute(path).make_preferred()); };
  fs::path out = dir / "out.txt";
  std::string command_interpreter = platform::get_env("ComSpec").value_or("C:\\windows\\system32\\cmd.exe");
  // cmd receives the line as quoted by the start; the child writes a file
  // of its own first, so the test never reads a half-written one.
  platform::start_detached({command_interpreter, "/c",
                            "echo %ZELOR_RESET_ENVIRONMENT% /VERYSILENT>" + windows_path(dir / "part.txt") +
                                "&& move " + windows_path(dir / "part.txt") + " " + windows_path(out)},
                           {{"ZELOR_RESET_ENVIRONMENT", "1"}});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, std::chrono::seconds(30)));
  EXPECT_EQ("1 /VERYSILENT\r\n", testing::read_file(out));
  // The variable was set for the child alone.
  EXPECT_FALSE(platform::get_env("ZELOR_RESET_ENVIRONMENT").has_value());

  EXPECT_THROW(platform::start_detached({platform::path_utf8(dir / "missing.exe")}), std::system_error);
}

}  // namespace
}  // namespace zf
