// The dashboard's connections and request threads: a bounded set of idle
// connections watched by one thread, a bounded queue of requests whose head
// has arrived, and a bounded pool of threads that serve them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "platform/socket.h"
#include "platform/thread.h"

namespace zf::dashboard {

struct PoolLimits {
  // The page opens up to six connections at once, the tray and the launcher
  // one each; the rest is room for requests that wait on Telegram, the Bot
  // API or a monitor that takes its time to end.
  std::size_t request_threads = 16;
  // Requests whose head has arrived and that wait for a thread; one more is
  // answered 503. Room for a couple of hundred clients at once.
  std::size_t waiting_requests = 256;
  // Connections between requests (new, kept alive, or with a head still
  // arriving); one more closes the oldest of them. Both bounds shrink to fit
  // the process's limit of open files.
  std::size_t idle_connections = 512;
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // A request head has to arrive whole within this time of its first byte,
  // and the whole request within `request_timeout` of its head.
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
  // Each read or write of a request waits at most this long.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // After an answer, while no request waits for a thread, the thread waits
  // this long for the connection's next request before handing it back:
  // a client that asks again at once is served without the round trip.
  std::chrono::milliseconds linger{5};
  // Once every request thread has been idle this long after an answer, the
  // pool's `release` runs: what a burst allocated goes back to the system.
  std::chrono::milliseconds quiet_before_release{1000};
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_requests_per_connection = 1000;
};

// What the head of a request says about its body, before any of the body is
// read: `status` 0 with the body's length, or the status of the refusal.
struct HeadCheck {
  int status = 0;
  std::uint64_t body_length = 0;
};

// `head`: the request line and headers up to and including the blank line.
// Any Transfer-Encoding is refused with 411 (a chunked body would be read
// whole whatever its size); a Content-Length that is not one decimal number
// with 400. Without a Content-Length the body is empty.
HeadCheck check_request_head(std::string_view head);

// Plugged into an httplib::Server as its task queue (Server::new_task_queue):
// the server's accept loop hands every accepted socket to adopt(), which only
// files it, and the server's own keep-alive loop is never used. A request
// holds a thread only from the moment its head has arrived until its answer
// has been written; idle and half-sent connections hold none.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  // Serves one request read from `stream`, with the arguments and result of
  // httplib::Server::process_request.
  using Serve = std::function<bool(httplib::Stream& stream, bool close_connection, bool& connection_closed)>;
  // The whole HTTP answer (status line, headers, body) for a status the pool
  // answers itself: 400, 411, 431 and 503.
  using Answer = std::function<std::string(int status)>;

  // Run on a request thread once the pool has fallen quiet after answers.
  using Release = std::function<void()>;

  // Starts the thread that watches the connections; request threads start
  // as requests need them. Throws when that first thread cannot be made.
  ConnectionPool(PoolLimits limits, Serve serve, Answer answer, Release release = {});
  ~ConnectionPool() override;

  // Runs `fn` at once on the calling thread: it is the server handing over
  // one socket, which ends in adopt().
  void enqueue(std::function<void()> fn) override;
  // Closes every connection, lets the requests in progress finish and joins
  // the threads.
  void shutdown() override;

  // Takes over an accepted socket; never blocks and never throws.
  void adopt(platform::SocketHandle socket);

 private:
  struct Connection {
    platform::SocketHandle socket = platform::kNoSocket;
    std::string received;  // bytes read and not yet served
    std::chrono::steady_clock::time_point deadline;
    bool started = false;  // a byte of the next request has arrived
    std::uint64_t request_length = 0;  // head and body, once the head is whole
    std::size_t served = 0;
  };
  enum class Progress { kWaiting, kReady, kClosed };

  void watch_loop();
  // One round of the watcher: false once the pool stops.
  bool watch_once();
  void work_loop(std::uint64_t serial);
  void serve_connection(Connection connection);
  // Reads what has arrived; kReady once the head is whole and accepted.
  Progress read_head(Connection& connection, std::chrono::steady_clock::time_point now);
  // Whether `connection.received` holds a whole head; answers and closes a
  // refused one (then kClosed).
  Progress take_head(Connection& connection);
  void make_ready(Connection connection);
  void park(Connection connection);
  void refuse(Connection& connection, int status);
  bool lingering_allowed();
  void add_worker_if_needed();
  // Ends every idle request thread but the caller's. Called with `lock` held.
  void retire_other_workers(std::unique_lock<std::mutex>& lock);

  const PoolLimits limits_;
  const Serve serve_;
  const Release release_;
  std::map<int, std::string> answers_;
  platform::SocketWaker waker_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_available_;
  std::vector<Connection> incoming_;  // adopted or returned, for the watcher
  std::deque<Connection> ready_;
  struct Worker {
    std::uint64_t serial;
    platform::Thread thread;
  };
  std::vector<Worker> workers_;
  std::uint64_t next_serial_ = 0;
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
  bool worker_failure_logged_ = false;
  bool answered_since_release_ = false;
  bool release_waiter_ = false;  // one idle thread times the quiet
  std::size_t retiring_ = 0;     // idle threads asked to end
  std::vector<std::uint64_t> retired_;  // ended, not yet joined

  platform::Thread watcher_;
  std::vector<Connection> parked_;  // the watcher's own, oldest first
  std::vector<platform::SocketWait> wait_set_;  // the watcher's own
};

}  // namespace zf::dashboard
