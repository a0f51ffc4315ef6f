// The detached start on Linux, whose /proc shows a process's session and
// open descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

TEST(DetachedStart, RunsInASessionOfItsOwnWithTheExtraVariable) {
  testing::TempDir dir;
  fs::path script = dir / "child.sh";
  fs::path out = dir / "out.txt";
  // Field 6 of /proc/PID/stat is the session id. The brackets show what read got from standard
  // input, so "[]" means it got no text. Writing to "$2.tmp" and renaming it keeps the loop below,
  // which only watches for the name, from reading half a line.
  testing::write_file(script, "#!/bin/sh\nread line; echo \"$1 $ZELOR_RESET_ENVIRONMENT [$line] $(cut -d' ' -f6 /proc/$$/stat)\" > \"$2.tmp\"\nmv \"$2.tmp\" \"$2\"\n");
  fs::permissions(script, fs::perms::owner_all);
  platform::start_detached({script.string(), "hello", out.string()}, {{"ZELOR_RESET_ENVIRONMENT", "1"}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string line = testing::read_file(out);
  // rfind from position 0 can match only at the start, so this is a prefix check. The session id
  // after it differs from run to run.
  EXPECT_EQ(0u, line.rfind("hello 1 [] ", 0)) << line;
  // The text after the last space still carries echo's newline, so the test's own session id gets
  // one too; without it the two would differ even within one session.
  EXPECT_NE(std::to_string(getsid(0)) + "\n", line.substr(line.rfind(' ') + 1));

  EXPECT_THROW(platform::start_detached({(dir / "missing").string()}), std::system_error);

  // A descriptor we hold (the dashboard's listening socket, say) does not
  // go along into the program that outlives us.
  int base = open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free number from 40 up, above the few a shell opens for itself, and
  // leaves close-on-exec off, so a plain exec would pass the descriptor on.
  int inherited = fcntl(base, F_DUPFD, 40);
  close(base);
  ASSERT_GE(inherited, 40);
  fs::path probe = dir / "probe.sh";
  fs::path seen = dir / "seen.txt";
  testing::write_file(probe, "#!/bin/sh\nif [ -e /proc/$$/fd/$2 ]; then r=open; else r=closed; fi\n"
                             "echo $r > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
  fs::permissions(probe, fs::perms::owner_all);
  platform::start_detached({probe.string(), seen.string(), std::to_string(inherited)}, {});
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(inherited);
  EXPECT_EQ("closed\n", testing::read_file(seen));
}

}  // namespace
}  // namespace zf
