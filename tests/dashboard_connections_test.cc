// The real dashboard over raw loopback sockets, as a careless or hostile
// local program meets it: thousands of connections that send nothing or half
// a request, more requests than it has threads, no room for more threads,
// and bodies far beyond the limit in every framing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/connection_pool.h"
#include "tests/dashboard_test_fixture.h"

namespace zf::testing {
namespace {

using namespace std::chrono_literals;

// One client connection; closed when destroyed.
class Socket {
 public:
  explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Socket(const Socket&) = delete;
  ~Socket() { close(fd_); }

  bool connected() const { return connected_; }
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes, `until` has arrived, or `limit`
  // passes.
  std::string receive(std::chrono::milliseconds limit = 3s, std::string_view until = {}) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return text;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && text.find(until) != std::string::npos) return text;
    }
  }
  // The status of the first answer line, 0 without an answer.
  int status(std::chrono::milliseconds limit = 3s) {
    std::string answer = receive(limit, "\r\n");
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  // Whether the server has closed this connection.
  bool closed_by_server() {
    pollfd ready{fd_, POLLIN, 0};
    char byte;
    return poll(&ready, 1, 0) > 0 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string head(const Dashboard& dashboard, const std::string& request_line, const std::string& headers = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(dashboard.port()) + "\r\n" + headers + "\r\n";
}

// A field of /proc/<pid>/status as a number (Threads, VmHWM and VmSize in kB).
long proc_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// As many descriptors as this test process may open, up to `wanted`.
int raise_open_files(int wanted) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(wanted));
  setrlimit(RLIMIT_NOFILE, &files);
  getrlimit(RLIMIT_NOFILE, &files);
  return static_cast<int>(files.rlim_cur);
}

// The dashboard's own threads: the pool's and the few named in its Part.
constexpr long kThreadBound = static_cast<long>(dashboard::PoolLimits{}.request_threads) + 6;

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
  for (int round = 0; round < 5; ++round) {
    auto began = std::chrono::steady_clock::now();
    auto res = dashboard.client().Get("/status");
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(200, res->status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << round;
    EXPECT_LE(proc_status(dashboard.pid(), "Threads"), kThreadBound);
  }
  // Idle and unfinished connections are closed after their time-out.
  EXPECT_TRUE(eventually([&] {
    for (auto& socket : flood)
      if (!socket->closed_by_server()) return false;
    return true;
  }, 15s));
  EXPECT_FALSE(dashboard.exit_status().has_value());
}

TEST(DashboardConnections, TheListenBacklogTakesABurst) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // While the process accepts nothing, the kernel completes only as many
  // connections as the backlog holds; the others wait for a retry.
  kill(dashboard.pid(), SIGSTOP);
  std::vector<pollfd> burst;
  for (int i = 0; i < 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(dashboard.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    burst.push_back(pollfd{fd, POLLOUT, 0});
  }
  int connected = 0;
  auto deadline = std::chrono::steady_clock::now() + 1s;
  while (connected < 50 && std::chrono::steady_clock::now() < deadline) {
    poll(burst.data(), burst.size(), 50);
    connected = 0;
    for (const auto& entry : burst) connected += (entry.revents & POLLOUT) != 0;
  }
  kill(dashboard.pid(), SIGCONT);
  for (const auto& entry : burst) close(entry.fd);
  EXPECT_GE(connected, 40);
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
  EXPECT_LE(proc_status(dashboard.pid(), "Threads"), kThreadBound);

  stalled.clear();
  auto began = std::chrono::steady_clock::now();
  auto res = dashboard.client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(200, res->status);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ("pix", dashboard.get("keyword")) << "no stalled request was taken as a whole one";
}

TEST(DashboardConnections, WithoutRoomForMoreThreadsRequestsWaitAndTheProcessLives) {
  TempDir dir;
  Dashboard dashboard(dir.path());
  // Address space for a few more thread stacks (8 MB each) and little else.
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
  long before = proc_status(dashboard.pid(), "VmHWM");
  for (const auto& c : cases) {
    dashboard.set("keyword", "pix");
    Socket client(dashboard.port());
    client.send_all(head(dashboard, "POST /palavras/limpar HTTP/1.1", c.headers));
    if (c.send_body) {
      // The server may refuse and close before the body is through.
      if (c.status == 411) client.send_all("4000000\r\n");
      client.send_all(big);
    }
    EXPECT_EQ(c.status, client.status(c.send_body ? 10s : 2s)) << c.what;
    EXPECT_EQ(c.cleared ? "" : "pix", dashboard.get("keyword")) << c.what;
  }
  EXPECT_LT(proc_status(dashboard.pid(), "VmHWM") - before, 16 * 1024) << "kB more at the peak";
}

}  // namespace
}  // namespace zf::testing
