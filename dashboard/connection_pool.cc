// The framing rule for request bodies, read from the head alone so that a
// body can be refused before any of it is read, and the pool's work that
// needs no socket call: the head's checks, the queue of ready requests and
// its workers. Sockets, the watcher and the streams are per system.
#include "dashboard/connection_pool.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/thread_name.h"

namespace zf::dashboard {
namespace {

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
        connection.fd = -1;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  if (connection.fd >= 0) {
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
    workers_.emplace_back(&ConnectionPool::work_loop, this);
    ++idle_workers_;
  } catch (const std::exception&) {
    if (!worker_failure_logged_) {
      std::fprintf(stderr, "dashboard: não foi possível criar mais uma linha de pedidos; os pedidos esperam "
                           "pelas %zu que existem\n", workers_.size());
      worker_failure_logged_ = true;
    }
  }
}

void ConnectionPool::work_loop() {
  platform::name_this_thread("zelor-pedidos");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_available_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;
    Connection connection = std::move(ready_.front());
    ready_.pop_front();
    --idle_workers_;
    lock.unlock();
    serve_connection(std::move(connection));
    lock.lock();
    ++idle_workers_;
  }
}

bool ConnectionPool::lingering_allowed() {
  std::lock_guard lock(mutex_);
  return ready_.empty() && !stopping_;
}

}  // namespace zf::dashboard
