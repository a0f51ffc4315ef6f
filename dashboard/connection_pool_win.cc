// One watcher thread holds every connection that is between requests: new
// ones, kept-alive ones and ones whose head is still arriving. It reads heads
// without blocking, so a connection that sends nothing, or half a head, costs
// a socket and a few bytes, never a thread. A whole head goes to a bounded
// queue and from there to one of a bounded number of request threads, which
// run the HTTP library's own request handling on a stream that ends where the
// request ends: its body is the Content-Length the head declared (nothing
// without one) and a body with any other framing is refused before a byte of
// it is read. After the answer the connection goes back to the watcher.
//
// Threads are made when requests need them, up to the bound; when one cannot
// be made the requests wait for those that exist, and the process goes on.
//
// Windows: the same pool over Winsock. Sockets are kernel handles, whose 32
// significant bits fit the int the pool keeps; WSAPoll cannot wait on a pipe,
// so the watcher is woken through a loopback datagram socket connected to
// itself; sockets have no descriptor limit to fit.
#include "dashboard/connection_pool.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/thread_name.h"

namespace zf::dashboard {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

bool interrupted() { return WSAGetLastError() == WSAEINTR; }
bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

int millis_until(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(millis, INT_MAX));
}

// Whether `fd` became ready for `events` (or failed) within `timeout`.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{as_socket(fd), events, 0};
  int ready;
  do {
    ready = ::WSAPoll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && interrupted());
  return ready > 0;
}

void close_socket(int fd) {
  ::shutdown(as_socket(fd), SD_BOTH);
  ::closesocket(as_socket(fd));
}

bool set_flags(int fd) {
  u_long non_blocking = 1;
  if (::ioctlsocket(as_socket(fd), FIONBIO, &non_blocking) != 0) return false;
  // A monitor started later must not inherit a client's connection.
  return SetHandleInformation(reinterpret_cast<HANDLE>(as_socket(fd)), HANDLE_FLAG_INHERIT, 0) != 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(as_socket(fd), raw, &length) : ::getsockname(as_socket(fd), raw, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One request on a connection: first the bytes the watcher has read, then
// the socket, and never past the request's declared length, so that neither
// a missing length nor a lying one makes the library read on.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string received, std::uint64_t length, const PoolLimits& limits)
      : fd_(fd), buffer_(std::move(received)), length_(length), limits_(limits),
        deadline_(Clock::now() + limits.request_timeout) {}

  bool is_readable() const override {
    if (consumed_ >= length_ || offset_ < buffer_.size()) return true;
    return wait_for(fd_, POLLIN, read_wait());
  }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, limits_.write_timeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ >= length_) return 0;
    size = static_cast<size_t>(std::min<std::uint64_t>(size, length_ - consumed_));
    if (offset_ < buffer_.size()) {
      size_t n = std::min(size, buffer_.size() - offset_);
      std::memcpy(ptr, buffer_.data() + offset_, n);
      offset_ += n;
      consumed_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      int n = ::recv(as_socket(fd_), ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
      if (n >= 0) {
        consumed_ += static_cast<std::uint64_t>(n);
        return n;
      }
      if (interrupted()) continue;
      if (!would_block()) return -1;
      auto wait = read_wait();
      if (wait.count() <= 0 || !wait_for(fd_, POLLIN, wait)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      int n = ::send(as_socket(fd_), ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
      if (n >= 0) return n;
      if (interrupted()) continue;
      if (!would_block()) return -1;
      if (!wait_for(fd_, POLLOUT, limits_.write_timeout)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return as_socket(fd_); }

  bool whole_request_read() const { return consumed_ == length_; }
  // What the watcher read beyond this request: the start of the next one.
  std::string rest() const { return buffer_.substr(offset_); }

 private:
  std::chrono::milliseconds read_wait() const {
    auto left = std::chrono::milliseconds(millis_until(deadline_, Clock::now()));
    return std::min(left, limits_.read_timeout);
  }

  int fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::uint64_t length_;
  std::uint64_t consumed_ = 0;
  const PoolLimits& limits_;
  Clock::time_point deadline_;
};

// A datagram socket on the loopback address connected to itself: what one
// thread sends, the watcher's WSAPoll sees arrive.
int make_waker() {
  SOCKET waker = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (waker == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long non_blocking = 1;
  if (::bind(waker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(waker, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(waker, FIONBIO, &non_blocking) != 0) {
    int error = WSAGetLastError();
    ::closesocket(waker);
    throw std::system_error(error, std::system_category(), "waker");
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(waker), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(static_cast<intptr_t>(waker));
}

}  // namespace

void widen_listen_backlog(socket_t listening) { ::listen(listening, SOMAXCONN); }

ConnectionPool::ConnectionPool(PoolLimits limits, Serve serve, Answer answer)
    : limits_(limits), serve_(std::move(serve)) {
  // Made once: a flood of refusals allocates nothing.
  for (int status : {400, 411, 431, 503}) answers_[status] = answer(status);
  wake_read_ = wake_write_ = make_waker();
  try {
    watcher_ = std::thread(&ConnectionPool::watch_loop, this);
  } catch (...) {
    ::closesocket(as_socket(wake_read_));
    throw;
  }
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& connection : incoming_) close_socket(connection.fd);
    incoming_.clear();
    for (auto& connection : ready_) close_socket(connection.fd);
    ready_.clear();
  }
  work_available_.notify_all();
  wake_watcher();
  if (watcher_.joinable()) watcher_.join();
  for (auto& worker : workers_) worker.join();
  ::closesocket(as_socket(wake_read_));
}

void ConnectionPool::adopt(int fd) {
  if (!set_flags(fd)) {
    close_socket(fd);
    return;
  }
  try {
    Connection connection;
    connection.fd = fd;
    connection.deadline = Clock::now() + limits_.idle_timeout;
    park(std::move(connection));
  } catch (...) {
    close_socket(fd);
  }
}

void ConnectionPool::park(Connection connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(connection));
      connection.fd = -1;
    }
  }
  if (connection.fd >= 0) {
    close_socket(connection.fd);
    return;
  }
  wake_watcher();
}

void ConnectionPool::wake_watcher() {
  char byte = 1;
  ::send(as_socket(wake_write_), &byte, 1, 0);  // a full buffer wakes it all the same
}

void ConnectionPool::watch_loop() {
  platform::name_this_thread("zelor-conexoes");
  for (;;) {
    try {
      if (!watch_once()) break;
    } catch (const std::exception&) {
      // Out of memory while taking connections in; they were closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& connection : parked_) close_socket(connection.fd);
  parked_.clear();
}

bool ConnectionPool::watch_once() {
  std::vector<pollfd>& fds = poll_set_;
  std::vector<Connection> arrived;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    arrived.swap(incoming_);
  }
  try {
    parked_.reserve(parked_.size() + arrived.size());
    fds.reserve(parked_.size() + arrived.size() + 1);
  } catch (...) {
    for (auto& connection : arrived) close_socket(connection.fd);
    throw;
  }
  for (auto& connection : arrived) parked_.push_back(std::move(connection));
  // Over the bound, the connections waiting longest make room.
  if (parked_.size() > limits_.idle_connections) {
    auto excess = static_cast<std::ptrdiff_t>(parked_.size() - limits_.idle_connections);
    for (auto it = parked_.begin(); it != parked_.begin() + excess; ++it) close_socket(it->fd);
    parked_.erase(parked_.begin(), parked_.begin() + excess);
  }

  auto now = Clock::now();
  fds.assign(1, pollfd{as_socket(wake_read_), POLLIN, 0});
  int timeout = -1;
  for (const auto& connection : parked_) {
    fds.push_back(pollfd{as_socket(connection.fd), POLLIN, 0});
    int left = millis_until(connection.deadline, now);
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
  if (ready < 0) {
    if (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  if (fds[0].revents) {
    char drain[256];
    while (::recv(as_socket(wake_read_), drain, sizeof drain, 0) > 0) {
    }
  }

  now = Clock::now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parked_.size(); ++i) {
    Connection& connection = parked_[i];
    Progress progress = Progress::kWaiting;
    if (fds[i + 1].revents) progress = read_head(connection, now);
    if (progress == Progress::kWaiting && now >= connection.deadline) {
      close_socket(connection.fd);
      progress = Progress::kClosed;
    }
    if (progress == Progress::kReady) {
      make_ready(std::move(connection));
    } else if (progress == Progress::kWaiting) {
      if (kept != i) parked_[kept] = std::move(connection);
      ++kept;
    }
  }
  parked_.resize(kept);
  return true;
}

ConnectionPool::Progress ConnectionPool::read_head(Connection& connection, Clock::time_point now) {
  char buffer[16 * 1024];
  while (connection.received.size() <= limits_.max_head_bytes) {
    std::size_t want = std::min(sizeof buffer, limits_.max_head_bytes + 1 - connection.received.size());
    int n = ::recv(as_socket(connection.fd), buffer, static_cast<int>(want), 0);
    if (n > 0) {
      if (!connection.started) {
        connection.started = true;
        connection.deadline = now + limits_.head_timeout;
      }
      try {
        connection.received.append(buffer, static_cast<std::size_t>(n));
      } catch (const std::bad_alloc&) {
        refuse(connection, 503);
        return Progress::kClosed;
      }
      Progress progress = take_head(connection);
      if (progress != Progress::kWaiting) return progress;
      continue;
    }
    if (n < 0 && interrupted()) continue;
    if (n < 0 && would_block()) return Progress::kWaiting;
    close_socket(connection.fd);  // the client went away, or the connection failed
    return Progress::kClosed;
  }
  refuse(connection, 431);
  return Progress::kClosed;
}

void ConnectionPool::refuse(Connection& connection, int status) {
  const std::string& answer = answers_.at(status);
  // The socket does not block: what does not fit now is dropped with it.
  ::send(as_socket(connection.fd), answer.data(), static_cast<int>(answer.size()), 0);
  close_socket(connection.fd);
}

void ConnectionPool::serve_connection(Connection connection) {
  for (;;) {
    bool close_after = ++connection.served >= limits_.max_requests_per_connection;
    {
      std::lock_guard lock(mutex_);
      close_after = close_after || stopping_;
    }
    RequestStream stream(connection.fd, std::move(connection.received), connection.request_length, limits_);
    bool connection_closed = false;
    bool served = false;
    try {
      served = serve_(stream, close_after, connection_closed);
    } catch (...) {
      served = false;
    }
    // A body left unread cannot be told from the next request.
    if (!served || connection_closed || close_after || !stream.whole_request_read()) {
      close_socket(connection.fd);
      return;
    }
    connection.received = stream.rest();
    connection.started = !connection.received.empty();
    Progress progress = take_head(connection);
    if (progress == Progress::kWaiting && !connection.started && lingering_allowed() &&
        wait_for(connection.fd, POLLIN, limits_.linger))
      progress = read_head(connection, Clock::now());
    if (progress == Progress::kClosed) return;
    if (progress == Progress::kReady) continue;
    connection.deadline = Clock::now() + (connection.started ? limits_.head_timeout : limits_.idle_timeout);
    try {
      park(std::move(connection));
    } catch (...) {
      close_socket(connection.fd);
    }
    return;
  }
}

}  // namespace zf::dashboard
