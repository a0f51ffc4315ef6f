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
// The sockets are the platform's (platform/socket.h), the same on every
// system.
#include "dashboard/connection_pool.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dashboard/process_env.h"
#include "platform/thread_name.h"

namespace zf::dashboard {
namespace {

using Clock = std::chrono::steady_clock;
using platform::kNoSocket;
using platform::SocketHandle;

// The stack of each of the pool's threads. The deepest request measured (a
// backup restored from a form, the main page, SQLite) needs under 48 KiB;
// the system's default of 8 MB would let a process under a limit on its
// address space spend it on stacks and keep none for the requests.
constexpr std::size_t kThreadStack = 1024 * 1024;

// The dashboard's clock and pauses are its Env's, as everywhere.
Clock::time_point steady_now() { return process_env().steady_now(); }

int millis_until(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(millis, INT_MAX));
}

void close_connection(SocketHandle socket) {
  platform::shutdown_socket(socket);
  platform::close_socket(socket);
}

// One request on a connection: first the bytes the watcher has read, then
// the socket, and never past the request's declared length, so that neither
// a missing length nor a lying one makes the library read on.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(SocketHandle socket, std::string received, std::uint64_t length, const PoolLimits& limits)
      : socket_(socket), buffer_(std::move(received)), length_(length), limits_(limits),
        deadline_(steady_now() + limits.request_timeout) {}

  bool is_readable() const override {
    if (consumed_ >= length_ || offset_ < buffer_.size()) return true;
    return platform::wait_socket(socket_, platform::kReadable, read_wait());
  }
  bool is_writable() const override {
    return platform::wait_socket(socket_, platform::kWritable, limits_.write_timeout);
  }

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
      std::ptrdiff_t n = platform::receive_some(socket_, ptr, size);
      if (n >= 0) {
        consumed_ += static_cast<std::uint64_t>(n);
        return static_cast<ssize_t>(n);
      }
      if (n != platform::kWouldBlock) return -1;
      auto wait = read_wait();
      if (wait.count() <= 0 || !platform::wait_socket(socket_, platform::kReadable, wait)) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      std::ptrdiff_t n = platform::send_some(socket_, ptr, size);
      if (n >= 0) return static_cast<ssize_t>(n);
      if (n != platform::kWouldBlock) return -1;
      if (!platform::wait_socket(socket_, platform::kWritable, limits_.write_timeout)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    port = platform::peer_port(socket_, &ip);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    port = platform::local_port(socket_, &ip);
  }
  socket_t socket() const override { return static_cast<socket_t>(socket_); }

  bool whole_request_read() const { return consumed_ == length_; }
  // What the watcher read beyond this request: the start of the next one.
  std::string rest() const { return buffer_.substr(offset_); }

 private:
  std::chrono::milliseconds read_wait() const {
    auto left = std::chrono::milliseconds(millis_until(deadline_, steady_now()));
    return std::min(left, limits_.read_timeout);
  }

  SocketHandle socket_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::uint64_t length_;
  std::uint64_t consumed_ = 0;
  const PoolLimits& limits_;
  Clock::time_point deadline_;
};

// Descriptors kept for everything but client connections: the database,
// log files, pipes to child processes, the listening socket.
constexpr std::size_t kOtherDescriptors = 64;

// Every connection the pool may hold needs a descriptor; where the limit is
// lower (256 on a macOS desktop, 1024 on Linux) it is raised towards what
// the bounds want, and the bounds shrink to what remains.
PoolLimits fit_descriptor_limit(PoolLimits limits) {
  std::size_t wanted = limits.idle_connections + limits.waiting_requests + limits.request_threads + kOtherDescriptors;
  std::size_t room = platform::raise_socket_limit(wanted);
  if (room >= wanted) return limits;
  std::size_t budget = room > 2 * kOtherDescriptors ? room - kOtherDescriptors : kOtherDescriptors;
  std::size_t connections = budget > limits.request_threads ? budget - limits.request_threads : 1;
  limits.waiting_requests = std::max<std::size_t>(1, std::min(limits.waiting_requests, connections / 3));
  limits.idle_connections = std::max<std::size_t>(1, connections - limits.waiting_requests);
  return limits;
}

bool same_name(std::string_view name, std::string_view expected) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != expected[i]) return false;
  return true;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

HeadCheck check_request_head(std::string_view head) {
  HeadCheck check;
  bool has_length = false;
  // Lines end at "\n" as the library reads them; the request line is skipped.
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    std::size_t begin = pos + 1;
    pos = head.find('\n', begin);
    std::string_view line = head.substr(begin, (pos == std::string_view::npos ? head.size() : pos) - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (same_name(name, "transfer-encoding")) return {411, 0};
    if (!same_name(name, "content-length")) continue;
    std::string_view value = trim_spaces(line.substr(colon + 1));
    if (value.empty() || value.size() > 18) return {400, 0};
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return {400, 0};
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (has_length && length != check.body_length) return {400, 0};
    has_length = true;
    check.body_length = length;
  }
  return check;
}

void ConnectionPool::enqueue(std::function<void()> fn) {
  try {
    fn();
  } catch (...) {
    // adopt() throws nothing; whatever else failed must not end the accept loop.
  }
}

ConnectionPool::Progress ConnectionPool::take_head(Connection& connection) {
  // Empty lines before a request line are ignored.
  std::size_t skip = 0;
  while (connection.received.compare(skip, 2, "\r\n") == 0) skip += 2;
  if (skip) connection.received.erase(0, skip);
  auto end = connection.received.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (connection.received.size() <= limits_.max_head_bytes) return Progress::kWaiting;
    refuse(connection, 431);
    return Progress::kClosed;
  }
  std::size_t head_length = end + 4;
  HeadCheck check = check_request_head(std::string_view(connection.received).substr(0, head_length));
  if (check.status != 0) {
    refuse(connection, check.status);
    return Progress::kClosed;
  }
  connection.request_length = head_length + check.body_length;
  return Progress::kReady;
}

void ConnectionPool::make_ready(Connection connection) {
  {
    std::lock_guard lock(mutex_);
    if (ready_.size() < limits_.waiting_requests && !stopping_) {
      try {
        ready_.push_back(std::move(connection));
        connection.socket = kNoSocket;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (connection.socket != kNoSocket) {
    refuse(connection, 503);
    return;
  }
  work_available_.notify_one();
  add_worker_if_needed();
}

void ConnectionPool::add_worker_if_needed() {
  std::lock_guard lock(mutex_);
  if (stopping_ || ready_.size() <= idle_workers_ || workers_.size() >= limits_.request_threads) return;
  try {
    std::uint64_t serial = next_serial_;
    workers_.reserve(workers_.size() + 1);
    workers_.push_back(Worker{serial, platform::Thread(kThreadStack, [this, serial] { work_loop(serial); })});
    ++next_serial_;
    ++idle_workers_;
  } catch (const std::exception&) {
    if (!worker_failure_logged_) {
      std::fprintf(stderr, "dashboard: não foi possível criar mais uma linha de pedidos; os pedidos esperam "
                           "pelas %zu que existem\n", workers_.size());
      worker_failure_logged_ = true;
    }
  }
}

void ConnectionPool::work_loop(std::uint64_t serial) {
  platform::name_this_thread("zelor-pedidos");
  std::unique_lock lock(mutex_);
  auto has_work = [this] { return stopping_ || !ready_.empty(); };
  for (;;) {
    // The last thread to fall idle after answers times the quiet; a request
    // that arrives meanwhile starts the count again.
    if (release_ && answered_since_release_ && !release_waiter_ && idle_workers_ == workers_.size()) {
      release_waiter_ = true;
      bool woken = work_available_.wait_for(lock, limits_.quiet_before_release, has_work);
      release_waiter_ = false;
      if (!woken && idle_workers_ == workers_.size()) {
        answered_since_release_ = false;
        retire_other_workers(lock);
        lock.unlock();
        release_();
        lock.lock();
        continue;
      }
    } else {
      work_available_.wait(lock, [&] { return has_work() || retiring_ > 0; });
    }
    if (ready_.empty()) {
      if (stopping_) return;
      if (retiring_ > 0) {
        --retiring_;
        --idle_workers_;
        retired_.push_back(serial);
        work_available_.notify_all();
        return;
      }
      continue;
    }
    Connection connection = std::move(ready_.front());
    ready_.pop_front();
    --idle_workers_;
    lock.unlock();
    serve_connection(std::move(connection));
    lock.lock();
    ++idle_workers_;
    answered_since_release_ = true;
  }
}

// A thread that ends gives back its stack and the allocator's cache of
// that thread, which no trim reaches while it lives; the next burst starts
// new ones. A request that arrives meanwhile keeps the rest.
void ConnectionPool::retire_other_workers(std::unique_lock<std::mutex>& lock) {
  retiring_ = idle_workers_ - 1;
  work_available_.notify_all();
  work_available_.wait(lock, [this] { return retiring_ == 0 || stopping_ || !ready_.empty(); });
  retiring_ = 0;
  if (stopping_) return;  // shutdown() joins every thread
  std::vector<platform::Thread> leaving;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (std::find(retired_.begin(), retired_.end(), it->serial) != retired_.end()) {
      leaving.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  retired_.clear();
  lock.unlock();
  for (auto& worker : leaving) worker.join();
  lock.lock();
}

bool ConnectionPool::lingering_allowed() {
  std::lock_guard lock(mutex_);
  return ready_.empty() && !stopping_;
}

ConnectionPool::ConnectionPool(PoolLimits limits, Serve serve, Answer answer, Release release)
    : limits_(fit_descriptor_limit(limits)), serve_(std::move(serve)), release_(std::move(release)) {
  // Made once: a flood of refusals allocates nothing.
  for (int status : {400, 411, 431, 503}) answers_[status] = answer(status);
  watcher_ = platform::Thread(kThreadStack, [this] { watch_loop(); });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& connection : incoming_) close_connection(connection.socket);
    incoming_.clear();
    for (auto& connection : ready_) close_connection(connection.socket);
    ready_.clear();
  }
  work_available_.notify_all();
  waker_.notify();
  if (watcher_.joinable()) watcher_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
}

void ConnectionPool::adopt(SocketHandle socket) {
  if (!platform::make_nonblocking(socket)) {
    close_connection(socket);
    return;
  }
  try {
    Connection connection;
    connection.socket = socket;
    connection.deadline = steady_now() + limits_.idle_timeout;
    park(std::move(connection));
  } catch (...) {
    close_connection(socket);
  }
}

void ConnectionPool::park(Connection connection) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(connection));
      connection.socket = kNoSocket;
    }
  }
  if (connection.socket != kNoSocket) {
    close_connection(connection.socket);
    return;
  }
  waker_.notify();
}

void ConnectionPool::watch_loop() {
  platform::name_this_thread("zelor-conexoes");
  for (;;) {
    try {
      if (!watch_once()) break;
    } catch (const std::exception&) {
      // Out of memory while taking connections in; they were closed.
      process_env().sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto& connection : parked_) close_connection(connection.socket);
  parked_.clear();
}

bool ConnectionPool::watch_once() {
  std::vector<platform::SocketWait>& waits = wait_set_;
  std::vector<Connection> arrived;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    arrived.swap(incoming_);
  }
  try {
    parked_.reserve(parked_.size() + arrived.size());
    waits.reserve(parked_.size() + arrived.size() + 1);
  } catch (...) {
    for (auto& connection : arrived) close_connection(connection.socket);
    throw;
  }
  for (auto& connection : arrived) parked_.push_back(std::move(connection));
  // Over the bound, the connections waiting longest make room.
  if (parked_.size() > limits_.idle_connections) {
    auto excess = static_cast<std::ptrdiff_t>(parked_.size() - limits_.idle_connections);
    for (auto it = parked_.begin(); it != parked_.begin() + excess; ++it) close_connection(it->socket);
    parked_.erase(parked_.begin(), parked_.begin() + excess);
  }

  auto now = steady_now();
  waits.assign(1, platform::SocketWait{waker_.handle(), platform::kReadable});
  int timeout = -1;
  for (const auto& connection : parked_) {
    waits.push_back(platform::SocketWait{connection.socket, platform::kReadable});
    int left = millis_until(connection.deadline, now);
    timeout = timeout < 0 ? left : std::min(timeout, left);
  }
  if (platform::wait_sockets(waits, std::chrono::milliseconds(timeout)) < 0) {
    process_env().sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  if (waits[0].ready) waker_.drain();

  now = steady_now();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parked_.size(); ++i) {
    Connection& connection = parked_[i];
    Progress progress = Progress::kWaiting;
    if (waits[i + 1].ready) progress = read_head(connection, now);
    if (progress == Progress::kWaiting && now >= connection.deadline) {
      close_connection(connection.socket);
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
    std::ptrdiff_t n = platform::receive_some(connection.socket, buffer, want);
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
    if (n == platform::kWouldBlock) return Progress::kWaiting;
    close_connection(connection.socket);  // the client went away, or the connection failed
    return Progress::kClosed;
  }
  refuse(connection, 431);
  return Progress::kClosed;
}

void ConnectionPool::refuse(Connection& connection, int status) {
  const std::string& answer = answers_.at(status);
  // The socket does not block: what does not fit now is dropped with it.
  platform::send_some(connection.socket, answer.data(), answer.size());
  close_connection(connection.socket);
}

void ConnectionPool::serve_connection(Connection connection) {
  for (;;) {
    bool close_after = ++connection.served >= limits_.max_requests_per_connection;
    {
      std::lock_guard lock(mutex_);
      close_after = close_after || stopping_;
    }
    RequestStream stream(connection.socket, std::move(connection.received), connection.request_length, limits_);
    bool connection_closed = false;
    bool served = false;
    try {
      served = serve_(stream, close_after, connection_closed);
    } catch (...) {
      served = false;
    }
    // A body left unread cannot be told from the next request.
    if (!served || connection_closed || close_after || !stream.whole_request_read()) {
      close_connection(connection.socket);
      return;
    }
    connection.received = stream.rest();
    connection.started = !connection.received.empty();
    Progress progress = take_head(connection);
    if (progress == Progress::kWaiting && !connection.started && lingering_allowed() &&
        platform::wait_socket(connection.socket, platform::kReadable, limits_.linger))
      progress = read_head(connection, steady_now());
    if (progress == Progress::kClosed) return;
    if (progress == Progress::kReady) continue;
    connection.deadline = steady_now() + (connection.started ? limits_.head_timeout : limits_.idle_timeout);
    try {
      park(std::move(connection));
    } catch (...) {
      close_connection(connection.socket);
    }
    return;
  }
}

}  // namespace zf::dashboard
