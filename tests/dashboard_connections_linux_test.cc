// The real dashboard's connections where only Linux lets a test hold the
// process still or take its room for threads away.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/socket.h"
#include "tests/dashboard_connections.h"

namespace zf::testing {
namespace {

using namespace std::chrono_literals;

TEST(DashboardConnections, TheListenBacklogTakesABurst) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // While the process accepts nothing, the kernel completes only as many
  // connections as the backlog holds; the others wait for a retry.
  kill(dashboard.pid(), SIGSTOP);
  std::vector<platform::SocketWait> burst;
  for (int i = 0; i < 50; ++i)
    burst.push_back(platform::SocketWait{platform::start_connect_loopback(dashboard.port()), platform::kWritable});
  int connected = 0;
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (connected < 50 && std::chrono::steady_clock::now() < deadline) {
    platform::wait_sockets(burst, 50ms);
    connected = 0;
    for (const auto& entry : burst) connected += (entry.ready & platform::kWritable) != 0;
  }
  kill(dashboard.pid(), SIGCONT);
  for (const auto& entry : burst) platform::close_socket(entry.socket);
  EXPECT_GE(connected, 40);
}

TEST(DashboardConnections, WithoutRoomForMoreThreadsRequestsWaitAndTheProcessLives) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // Address space for only a few more threads with the system's default
  // stack (8 MB) and little else: the pool's smaller stacks have to leave
  // the requests their room.
  rlimit space{};
  space.rlim_cur = space.rlim_max =
      static_cast<rlim_t>(proc_status(dashboard.pid(), "VmSize") + 64 * 1024) * 1024;
  ASSERT_EQ(0, prlimit(dashboard.pid(), RLIMIT_AS, &space, nullptr));
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Socket>(dashboard.port()));
    clients.back()->send_all(head(dashboard, "GET /status HTTP/1.1", "Connection: close\r\n"));
  }
  int answered = 0;
  for (auto& client : clients) answered += client->status(10s) == 200;
  EXPECT_EQ(200, answered);
  EXPECT_FALSE(dashboard.exit_status().has_value());
  auto res = dashboard.client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
}

// What a burst took is given back once it is over: the request threads it
// made end (with their stacks and allocator caches) after a quiet second,
// and the next request is served as before.
TEST(DashboardConnections, AfterABurstItsRequestThreadsEnd) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  ASSERT_TRUE(dashboard.client().Get("/status"));
  ASSERT_TRUE(eventually([&] { return proc_status(dashboard.pid(), "Threads") > 0; }));
  const long before = proc_status(dashboard.pid(), "Threads");

  // Held still while the burst arrives, the process finds every head at once
  // and makes a thread for each it can.
  kill(dashboard.pid(), SIGSTOP);
  std::vector<std::unique_ptr<Socket>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Socket>(dashboard.port()));
    clients.back()->send_all(head(dashboard, "GET / HTTP/1.1", "Connection: close\r\n"));
  }
  kill(dashboard.pid(), SIGCONT);
  for (auto& client : clients) EXPECT_EQ(200, client->status(20s));
  clients.clear();
  const long during = proc_status(dashboard.pid(), "Threads");
  EXPECT_GT(during, before + 2);

  EXPECT_TRUE(eventually([&] { return proc_status(dashboard.pid(), "Threads") <= before; }, 5s))
      << proc_status(dashboard.pid(), "Threads") << " threads, " << before << " before the burst";
  auto res = dashboard.client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
}

}  // namespace
}  // namespace zf::testing
