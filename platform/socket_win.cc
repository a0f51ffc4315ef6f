// Loopback sockets over Winsock, started once on first use and never
// cleaned up (other users, such as the HTTP library, keep their own count).
// Sockets are made without inheritance, so a child process never holds a
// client's connection. A listener takes its port exclusively: without
// SO_EXCLUSIVEADDRUSE another socket could bind the same port with
// SO_REUSEADDR and take its connections. WSAPoll cannot wait on a pipe, so
// the waker is a loopback datagram socket connected to itself.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "platform/per_thread.h"

namespace zf::platform {
namespace {

SOCKET as_socket(SocketHandle socket) { return static_cast<SOCKET>(socket); }
// INVALID_SOCKET is an unsigned value with all bits set; it is mapped by name to kNoSocket so that
// callers have one value to test.
SocketHandle as_handle(SOCKET socket) {
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

// The static's initializer runs once, and threads that come meanwhile wait for it. A failed start
// is not reported here: the socket call that follows fails and its caller returns or throws.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Winsock takes lengths as int. A larger buffer is cut to INT_MAX bytes, and the caller sees it as
// a partial transfer.
int io_size(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sockets made here are the point where Winsock gets started; the calls that take a handle count
// on that having happened.
SOCKET new_socket(int type, int protocol) {
  start_winsock();
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool set_nonblocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// A failed query returns 0 and leaves `ip` untouched. An address that is neither IPv4 nor IPv6
// gives port 0 and an empty `ip`.
int port_of(SocketHandle socket, bool peer, std::string* ip) {
  sockaddr_storage address{};
  int length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(as_socket(socket), raw, &length) : getsockname(as_socket(socket), raw, &length)) != 0)
    return 0;
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  if (ip) *ip = text;
  return port;
}

short poll_events(unsigned events) {
  return static_cast<short>(((events & kReadable) ? POLLRDNORM : 0) | ((events & kWritable) ? POLLWRNORM : 0));
}

// Errors and hang-ups set both bits, whatever was asked for, so that the caller's next send or
// receive meets the error.
unsigned found_events(short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return kReadable | kWritable;
  return ((revents & (POLLRDNORM | POLLRDBAND)) ? kReadable : 0u) | ((revents & POLLWRNORM) ? kWritable : 0u);
}

// A negative time-out becomes -1, a wait without end; one too long for an int is capped at INT_MAX
// milliseconds.
int poll_millis(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  return static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
}

// Must be called straight after the failed call, on the same thread: Winsock keeps one last error
// per thread and a later call may replace it.
std::ptrdiff_t failure() {
  int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK ? kWouldBlock : kSocketFailed;
}

}  // namespace

SocketHandle listen_loopback(int port, int backlog) {
  SOCKET socket = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  BOOL on = TRUE;
  // Has to come before bind(), which is when the system decides who may share the port.
  setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address = loopback(port);
  if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket, backlog) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  return as_handle(socket);
}

void widen_backlog(SocketHandle listening) { listen(as_socket(listening), SOMAXCONN); }

SocketHandle accept_connection(SocketHandle listening) {
  SOCKET socket = accept(as_socket(listening), nullptr, nullptr);
  // accept() has no flag against inheritance as WSASocketW has, so it is taken away afterwards.
  if (socket != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return as_handle(socket);
}

SocketHandle connect_loopback(int port) {
  SOCKET socket = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  sockaddr_in address = loopback(port);
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(socket);
    return kNoSocket;
  }
  return as_handle(socket);
}

SocketHandle start_connect_loopback(int port) {
  SOCKET socket = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) return kNoSocket;
  sockaddr_in address = loopback(port);
  // The socket is made non-blocking first, or connect() would wait. Winsock then reports a
  // connection under way as WSAEWOULDBLOCK, where POSIX has EINPROGRESS; the tests stop at the
  // first real failure.
  if (!set_nonblocking(socket) ||
      (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
       WSAGetLastError() != WSAEWOULDBLOCK)) {
    closesocket(socket);
    return kNoSocket;
  }
  return as_handle(socket);
}

int local_port(SocketHandle socket, std::string* ip) { return port_of(socket, false, ip); }
int peer_port(SocketHandle socket, std::string* ip) { return port_of(socket, true, ip); }

// The two settings are made in turn, so after false the socket may already be non-blocking.
bool make_nonblocking(SocketHandle socket) {
  if (!set_nonblocking(as_socket(socket))) return false;
  return SetHandleInformation(reinterpret_cast<HANDLE>(as_socket(socket)), HANDLE_FLAG_INHERIT, 0) != 0;
}

// Only an interrupted call is repeated. The count may be below `size`, and send_all() then sends
// the rest.
std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    int n = send(as_socket(socket), data, io_size(size), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEINTR) return failure();
  }
}

std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    int n = recv(as_socket(socket), buffer, io_size(size), 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEINTR) return failure();
  }
}

// Works in three steps: build the poll set in the order of `sockets`, wait, then copy the results
// back by index. The buffer still holds the previous round's entries, hence the clear().
int wait_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD>& fds = per_thread<std::vector<WSAPOLLFD>>();
  fds.clear();
  for (const auto& entry : sockets) fds.push_back(WSAPOLLFD{as_socket(entry.socket), poll_events(entry.events), 0});
  int ready = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), poll_millis(timeout));
  // After a time-out or failure every `ready` is set to 0, so the caller never sees events of an
  // earlier wait.
  for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = ready > 0 ? found_events(fds[i].revents) : 0;
  if (ready < 0) return WSAGetLastError() == WSAEINTR ? 0 : -1;
  return ready;
}

// Waits on a single socket without the shared buffer. It repeats interrupted waits, while
// wait_sockets() returns 0 for them; a time-out and a failed poll both give false.
bool wait_socket(SocketHandle socket, unsigned events, std::chrono::milliseconds timeout) {
  WSAPOLLFD entry{as_socket(socket), poll_events(events), 0};
  int ready;
  do {
    ready = WSAPoll(&entry, 1, poll_millis(timeout));
  } while (ready < 0 && WSAGetLastError() == WSAEINTR);
  return ready > 0;
}

void shutdown_socket(SocketHandle socket) { shutdown(as_socket(socket), SD_BOTH); }

void close_socket(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(as_socket(socket));
}

SocketWaker::SocketWaker() {
  SOCKET waker = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (waker == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  sockaddr_in address = loopback(0);
  int length = sizeof address;
  if (bind(waker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(waker, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !set_nonblocking(waker)) {
    // Saved before closesocket(), which may change the last error. The close is needed here
    // because a destructor does not run for an object whose constructor throws.
    int error = WSAGetLastError();
    closesocket(waker);
    throw std::system_error(error, std::system_category(), "waker");
  }
  // One socket serves as both ends, so the destructor closes it once.
  read_ = write_ = as_handle(waker);
}

SocketWaker::~SocketWaker() { closesocket(as_socket(read_)); }

// The byte travels as a datagram into the socket's own receive buffer, which makes handle()
// readable for WSAPoll.
void SocketWaker::notify() {
  char byte = 1;
  send(as_socket(write_), &byte, 1, 0);  // a full buffer wakes it all the same
}

// Each recv() takes one datagram, however large the buffer: after three notifications it succeeds
// three times, and the fourth call fails with WSAEWOULDBLOCK and ends the loop. That end depends
// on the socket being non-blocking.
void SocketWaker::drain() {
  char drain[256];
  while (recv(as_socket(read_), drain, sizeof drain, 0) > 0) {
  }
}

std::size_t raise_socket_limit(std::size_t wanted) { return wanted; }

}  // namespace zf::platform
