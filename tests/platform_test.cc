#include "platform/platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <system_error>
#include <thread>

#include "platform/path_text.h"
#include "platform/per_thread.h"
#include "platform/thread.h"
#include "tests/test_support.h"

namespace zf::platform {
namespace {

// What a thread leaves in its per-thread object is still there when the
// object is destroyed at the thread's end (a per-thread database connection
// is closed then), and every thread gets its own: a std::thread and one of
// the platform's with a small stack (the dashboard's request threads).
struct Probe {
  std::unique_ptr<int> value;
  // Static because the objects are gone when the test looks. Plain integers are enough, as each
  // thread is joined before the next one starts.
  inline static int seen_at_end = 0;
  inline static int ended = 0;
  ~Probe() {
    // An object whose value was already gone would add -1 and spoil the expected sum of 15.
    seen_at_end += value ? *value : -1;
    ++ended;
  }
};

TEST(PerThread, EachThreadsObjectIsDestroyedIntactWhenTheThreadEnds) {
  for (int i = 1; i <= 6; ++i) {
    auto body = [i] {
      EXPECT_EQ(per_thread<Probe>().value, nullptr);
      per_thread<Probe>().value = std::make_unique<int>(i);
    };
    if (i % 2 == 1)
      std::thread(body).join();
    else
      Thread(256 * 1024, body).join();
  }
  EXPECT_EQ(Probe::ended, 6);
  EXPECT_EQ(Probe::seen_at_end, 1 + 2 + 3 + 4 + 5 + 6);
}

TEST(FileLock, ExclusiveWithinOneProcessUntilReleased) {
  testing::TempDir dir;
  auto path = dir / "x.lock";
  {
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
    // The lock goes along with the move and must stay held. Both objects end with this block,
    // after which the file can be locked again.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_acquire(path).has_value());
  }
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
  // A lock held elsewhere gives an empty result, but a path that cannot be opened throws, so
  // callers can tell the two apart.
  EXPECT_THROW(FileLock::try_acquire(dir / "missing" / "x.lock"), std::system_error);
}

TEST(FileLock, SeenByAnotherProcess) {
  testing::TempDir dir;
  auto lock = FileLock::try_acquire(dir / "x.lock");
  ASSERT_TRUE(lock.has_value());
  // With -n flock gives up at once with a non-zero status when the file is locked; otherwise it
  // would run true and return 0.
  auto result = system_runner().run({"flock", "-n", (dir / "x.lock").string(), "true"});
  EXPECT_NE(0, result.exit_status);
}

// The system's own shell for the commands below: sh, or cmd with its CRLF.
struct Shell {
  std::vector<std::string> command(const std::string& posix, const std::string& windows) const {
    if (current_system() == System::kWindows) return {"cmd", "/c", windows};
    return {"sh", "-c", posix};
  }
  std::string line(const std::string& text) const {
    return text + (current_system() == System::kWindows ? "\r\n" : "\n");
  }
  // The working directory as the shell prints it.
  std::string directory(const std::filesystem::path& dir) const {
    if (current_system() != System::kWindows) return path_utf8(dir);
    return path_utf8(std::filesystem::absolute(dir).make_preferred());
  }
};

TEST(SystemRunner, CapturesBothOutputsAndTheStatus) {
  Shell shell;
  // cmd's echo prints a space that stands before &, so the Windows text has none there.
  auto result = system_runner().run(shell.command("echo out; echo err >&2; exit 3", "echo out& echo err>&2& exit 3"));
  EXPECT_EQ(3, result.exit_status);
  EXPECT_EQ(shell.line("out") + shell.line("err"), result.output);
  // run reports a program that cannot start as status -1, where spawn throws.
  EXPECT_EQ(-1, system_runner().run({"/nonexistent/program"}).exit_status);
}

TEST(Spawn, RunsInItsDirectoryAndAppendsToItsLogs) {
  Shell shell;
  testing::TempDir dir;
  testing::write_file(dir / "out.log", "before\n");
  auto child = spawn(shell.command("pwd; echo oops >&2; exit 4", "cd& echo oops>&2& exit 4"),
                     {.working_dir = dir.path(), .stdout_path = dir / "out.log", .stderr_path = dir / "err.log"});
  EXPECT_EQ(4, child->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ("before\n" + shell.line(shell.directory(dir.path())), testing::read_file(dir / "out.log"));
  EXPECT_EQ(shell.line("oops"), testing::read_file(dir / "err.log"));
  EXPECT_THROW(spawn({"/nonexistent/program"}), std::system_error);
}

TEST(Spawn, TerminateEndsALongRunningChild) {
  testing::TempDir dir;
  // Windows has no sleep command; ping waits a second between its echoes.
  auto child = spawn(current_system() == System::kWindows ? std::vector<std::string>{"ping", "-n", "31", "127.0.0.1"}
                                                          : std::vector<std::string>{"sleep", "30"},
                     {.stdout_path = dir / "out.log"});
  EXPECT_TRUE(process_exists(child->pid()));
  EXPECT_FALSE(child->poll().has_value());
  child->terminate();
  // A child ended by a signal reports 128 plus its number, as shells do: SIGTERM is 15, so 143.
  EXPECT_EQ(128 + 15, child->wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(process_exists(child->pid()));
  // To POSIX kill, 0 means the caller's own process group and -1 every process it may signal, so
  // neither may pass for a process id.
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(terminate_process(-1));
}

}  // namespace
}  // namespace zf::platform
