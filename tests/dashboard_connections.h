// The vocabulary of the tests that meet the real dashboard over raw
// loopback sockets: a client connection, a request head, and what the
// system says of the dashboard process (tests/process_status.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dashboard/connection_pool.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/process_status.h"

namespace zf::testing {

// One client connection; closed when destroyed.
class Socket {
 public:
  explicit Socket(int port) : socket_(platform::connect_loopback(port)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { platform::close_socket(socket_); }

  bool connected() const { return socket_ != platform::kNoSocket; }
  bool send_all(std::string_view data) { return platform::send_all(socket_, data); }
  // Sends until done, refused, or `limit` passes: a server that answers and
  // stops reading without closing must not hold the test in a blocking send.
  bool send_within(std::string_view data, std::chrono::milliseconds limit) {
    platform::make_nonblocking(socket_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_socket(socket_, platform::kWritable, left)) return false;
      std::ptrdiff_t n = platform::send_some(socket_, data.data(), data.size());
      if (n == platform::kWouldBlock) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes, `until` has arrived, or `limit`
  // passes.
  std::string receive(std::chrono::milliseconds limit = std::chrono::seconds(3), std::string_view until = {}) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::wait_socket(socket_, platform::kReadable, left)) return text;
      char buffer[4096];
      std::ptrdiff_t n = platform::receive_some(socket_, buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && text.find(until) != std::string::npos) return text;
    }
  }
  // The status of the first answer line, 0 without an answer.
  int status(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::string answer = receive(limit, "\r\n");
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  // Whether the server has closed this connection. Readable, the socket
  // gives at once: the end, a reset, or bytes (then it is open).
  bool closed_by_server() {
    char byte;
    return platform::wait_socket(socket_, platform::kReadable, std::chrono::milliseconds(0)) &&
           platform::receive_some(socket_, &byte, 1) <= 0;
  }

 private:
  platform::SocketHandle socket_;
};

inline std::string head(const Dashboard& dashboard, const std::string& request_line, const std::string& headers = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(dashboard.port()) + "\r\n" + headers + "\r\n";
}

// proc_status of the dashboard, which must answer where the system can tell
// (all but macOS), so that no bound passes unmeasured.
inline long measured(const Dashboard& dashboard, const std::string& field) {
  long value = proc_status(dashboard.pid(), field);
  if (platform::current_system() != platform::System::kMacos) {
    EXPECT_GE(value, 0) << field << " not measured";
  }
  return value;
}

// The dashboard's own threads: the pool's and the few named in its Part.
constexpr long kThreadBound = static_cast<long>(dashboard::PoolLimits{}.request_threads) + 6;

}  // namespace zf::testing
