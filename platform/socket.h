// Loopback TCP sockets: the few calls the dashboard's connection pool and
// the tests make, one set for every system (socket_posix.cc over BSD
// sockets, socket_win.cc over Winsock, which it starts once on first use).
// Every call may be made from any thread; none raises SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zf::platform {

// A socket of the system: a descriptor on POSIX, a SOCKET on Windows. Both
// fit, and both systems' invalid value is kNoSocket.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A listening socket on 127.0.0.1:`port` (0: one the system picks, read it
// with local_port), or kNoSocket. Another process may not bind the same
// port while it is open.
SocketHandle listen_loopback(int port = 0, int backlog = 16);
// Listens again on a listening socket with the system's largest backlog.
void widen_backlog(SocketHandle listening);
// The next connection on `listening`, blocking; kNoSocket once the listener
// is shut down or fails.
SocketHandle accept_connection(SocketHandle listening);
// A connection to 127.0.0.1:`port`, blocking until it is made or refused
// (then kNoSocket).
SocketHandle connect_loopback(int port);
// Starts a connection to 127.0.0.1:`port` without waiting: the socket does
// not block and becomes writable once connected. kNoSocket on failure.
SocketHandle start_connect_loopback(int port);

// The port this end (or, with `peer`, the other end) is bound to; 0 when
// unknown. With `ip`, also its address as text ("127.0.0.1", "::1").
int local_port(SocketHandle socket, std::string* ip = nullptr);
int peer_port(SocketHandle socket, std::string* ip = nullptr);

// Makes a socket non-blocking and keeps it from child processes; false when
// the system refused either.
bool make_nonblocking(SocketHandle socket);

// One send or receive: the bytes moved (0 from receive_some: the peer
// closed), kWouldBlock when a non-blocking socket has nothing to give or no
// room, kSocketFailed otherwise. Interrupted calls are retried.
inline constexpr std::ptrdiff_t kWouldBlock = -2;
inline constexpr std::ptrdiff_t kSocketFailed = -1;
std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size);
std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size);
// Sends everything on a blocking socket; false once a send fails.
bool send_all(SocketHandle socket, std::string_view data);

// What a wait asks for and what it found.
enum SocketEvents : unsigned { kReadable = 1, kWritable = 2 };
struct SocketWait {
  SocketHandle socket = kNoSocket;
  unsigned events = kReadable;
  // After wait_sockets: the events that came, or both on an error or a
  // hang-up (the next call tells which).
  unsigned ready = 0;
};
// Waits up to `timeout` (negative: without end) until one socket is ready;
// how many are, 0 after the time-out, -1 on failure. Interrupted waits
// return 0 early.
int wait_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout);
// Whether `socket` became ready for `events`, or failed, within `timeout`.
bool wait_socket(SocketHandle socket, unsigned events, std::chrono::milliseconds timeout);

// Ends both directions of a connection; the peer reads the end.
void shutdown_socket(SocketHandle socket);
// Releases the socket; kNoSocket is ignored.
void close_socket(SocketHandle socket);

// Wakes a thread that waits in wait_sockets: its handle becomes readable
// after notify() until drain(). Throws std::system_error when it cannot be
// made. notify() never blocks.
class SocketWaker {
 public:
  SocketWaker();
  ~SocketWaker();
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  SocketHandle handle() const { return read_; }
  void notify();
  void drain();

 private:
  SocketHandle read_ = kNoSocket;
  SocketHandle write_ = kNoSocket;
};

// Raises this process's limit of open descriptors towards `wanted` (never
// lowers it) and returns the limit, which sockets and files share. Windows
// has no such limit: `wanted`.
std::size_t raise_socket_limit(std::size_t wanted);

}  // namespace zf::platform
