// The real dashboard over raw loopback sockets, as a careless or hostile
// local program meets it: thousands of connections that send nothing or half
// a request, more requests than it has threads, and bodies far beyond the
// limit in every framing (the Linux-only cases are in
// dashboard_connections_linux_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/connection_pool.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/dashboard_connections.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

using namespace std::chrono_literals;

// As many sockets as this test process may open, up to `wanted`.
int raise_open_files(int wanted) {
  return static_cast<int>(std::min<std::size_t>(platform::raise_socket_limit(static_cast<std::size_t>(wanted)),
                                                static_cast<std::size_t>(wanted)));
}

TEST(DashboardConnections, SilentAndHalfSentConnectionsNeitherStarveStatusNorTakeThreads) {
  int connections = std::min(2000, raise_open_files(2200) - 100);
  TempDir dir;
  Dashboard dashboard(dir.path());
  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < connections; ++i) {
    flood.push_back(std::make_unique<Socket>(dashboard.port()));
    ASSERT_TRUE(flood.back()->connected()) << i;
    if (i % 2) flood.back()->send_all("GET /status HTTP/1.1\r\nHost: 127.0.0.1");
  }
  // Under Wine one server process carries every socket call of both
  // processes: the dashboard was measured taking in the 2,000 connections
  // about 7.5 s after the flood ended, and answering later rounds in 50 ms.
  const bool wine = platform::current_system() == platform::System::kWindows;
  for (int round = 0; round < 5; ++round) {
    auto began = std::chrono::steady_clock::now();
    auto res = dashboard.client().Get("/status");
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(200, res->status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, round == 0 && wine ? 20s : 2s) << round;
    EXPECT_LE(measured(dashboard, "Threads"), kThreadBound);
  }
  // Idle and unfinished connections are closed after their time-out.
  EXPECT_TRUE(eventually([&] {
    for (auto& socket : flood)
      if (!socket->closed_by_server()) return false;
    return true;
  }, 15s));
  EXPECT_FALSE(dashboard.exit_status().has_value());
}

TEST(DashboardConnections, RequestsBeyondThePoolAndItsQueueAreAnswered503) {
  dashboard::PoolLimits limits;
  int stalled_count = static_cast<int>(limits.request_threads + limits.waiting_requests) + 20;
  raise_open_files(stalled_count + 200);
  TempDir dir;
  Dashboard dashboard(dir.path());
  dashboard.set("keyword", "pix");
  // Each holds a thread, or a place in the queue, while its body never comes.
  std::vector<std::unique_ptr<Socket>> stalled;
  for (int i = 0; i < stalled_count; ++i) {
    stalled.push_back(std::make_unique<Socket>(dashboard.port()));
    stalled.back()->send_all(head(dashboard, "POST /palavras/limpar HTTP/1.1", "Content-Length: 10\r\n"));
  }
  std::string refusal;
  EXPECT_TRUE(eventually([&] {
    Socket probe(dashboard.port());
    probe.send_all(head(dashboard, "GET /status HTTP/1.1"));
    refusal = probe.receive(500ms);
    return refusal.rfind("HTTP/1.1 503", 0) == 0;
  }, 5s)) << refusal;
  EXPECT_NE(std::string::npos, refusal.find("X-Frame-Options: DENY")) << refusal;
  EXPECT_LE(measured(dashboard, "Threads"), kThreadBound);

  stalled.clear();
  auto began = std::chrono::steady_clock::now();
  auto res = dashboard.client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ("pix", dashboard.get("keyword")) << "no stalled request was taken as a whole one";
}

// Whatever the framing, no body is read past the 2 MB limit.
TEST(DashboardConnections, BodiesBeyondTheLimitAreRefusedWithoutBeingHeld) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  const std::string big(64 * 1024 * 1024, 'a');
  const struct {
    const char* what;
    std::string headers;
    bool send_body;
    int status;
    bool cleared;  // the keywords were removed: the request reached its route
  } cases[] = {
      {"chunked, answered before any chunk", "Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\n", false, 411,
       false},
      {"chunked form", "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n", true, 411,
       false},
      {"64 MB by length", "Content-Length: " + std::to_string(big.size()) +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       true, 413, false},
      {"no length: an empty body, at once", "", false, 302, true},
  };
  long before = measured(dashboard, "VmHWM");
  for (const auto& c : cases) {
    dashboard.set("keyword", "pix");
    Socket client(dashboard.port());
    client.send_all(head(dashboard, "POST /palavras/limpar HTTP/1.1", c.headers));
    if (c.send_body) {
      // The server may refuse and close before the body is through.
      if (c.status == 411) client.send_all("4000000\r\n");
      client.send_within(big, 10s);
    }
    EXPECT_EQ(c.status, client.status(c.send_body ? 10s : 2s)) << c.what;
    EXPECT_EQ(c.cleared ? "" : "pix", dashboard.get("keyword")) << c.what;
  }
  EXPECT_LT(measured(dashboard, "VmHWM") - before, 16 * 1024) << "kB more at the peak";
}

}  // namespace
}  // namespace zf::testing
