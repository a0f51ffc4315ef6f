// The measure the connection tests hold the dashboard's bounds to must see
// a bound broken on every system that can tell: more threads, and a higher
// peak of memory, of a process watched from outside its code.
#include "tests/process_status.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zf::testing {
namespace {

TEST(ProcessStatus, SeesMoreThreadsAndAHigherPeakOfMemory) {
  const int pid = platform::current_pid();
  const long threads = proc_status(pid, "Threads");
  const long resident = proc_status(pid, "VmRSS");
  if (platform::current_system() == platform::System::kMacos) GTEST_SKIP() << "no measure on macOS";
  ASSERT_GT(threads, 0);
  ASSERT_GT(resident, 0);

  constexpr int kMore = 8;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> waiting;
  for (int i = 0; i < kMore; ++i)
    waiting.emplace_back([&] {
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return done; });
    });
  EXPECT_GE(proc_status(pid, "Threads"), threads + kMore);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  for (auto& thread : waiting) thread.join();

  // Touched, so that it is resident; the peak is at least what is resident
  // now (an earlier peak of this process may be higher still).
  constexpr std::size_t kBytes = 96u << 20;
  auto block = std::make_unique<char[]>(kBytes);
  std::memset(block.get(), 1, kBytes);
  const long grown = proc_status(pid, "VmRSS");
  EXPECT_GE(grown, resident + static_cast<long>(kBytes / 1024) - 8 * 1024) << block[kBytes / 2];
  EXPECT_GE(proc_status(pid, "VmHWM"), grown);
}

}  // namespace
}  // namespace zf::testing
