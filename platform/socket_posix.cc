// Loopback sockets over BSD sockets. Sends pass MSG_NOSIGNAL where it
// exists (Linux); elsewhere SO_NOSIGPIPE on each socket keeps a write to a
// closed peer from ending the process.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace zf::platform {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

// Port and address go in network byte order. Ports are expected in 0 to 65535, as the cast keeps
// only the low 16 bits; 0 lets bind() pick one.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Kept from child processes, and without SIGPIPE where sends cannot ask.
SocketHandle prepared(int fd) {
  // Lets callers hand over the result of socket() or accept() unchecked: a failure comes out as
  // kNoSocket.
  if (fd < 0) return kNoSocket;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// Either a fully set up socket or kNoSocket; one that cannot be made non-blocking is closed here,
// so the caller has nothing to release.
SocketHandle new_socket(bool nonblocking) {
  SocketHandle socket = prepared(::socket(AF_INET, SOCK_STREAM, 0));
  if (socket != kNoSocket && nonblocking && !make_nonblocking(socket)) {
    ::close(fd_of(socket));
    return kNoSocket;
  }
  return socket;
}

// sockaddr_storage has room for either address family, and ss_family tells which one the system
// filled in. A failed call returns 0 and leaves `ip` as it was; an address of another family gives
// port 0 and an empty `ip`.
int port_of(SocketHandle socket, bool peer, std::string* ip) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd_of(socket), raw, &length) : ::getsockname(fd_of(socket), raw, &length)) != 0) return 0;
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  if (ip) *ip = text;
  return port;
}

short poll_events(unsigned events) {
  return static_cast<short>(((events & kReadable) ? POLLIN : 0) | ((events & kWritable) ? POLLOUT : 0));
}

// poll() reports these three conditions even when they were not asked for. Setting both bits makes
// a caller that waits for just one direction go on to its next call and meet the error there.
unsigned found_events(short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return kReadable | kWritable;
  return ((revents & POLLIN) ? kReadable : 0u) | ((revents & POLLOUT) ? kWritable : 0u);
}

// poll() takes an int, with -1 for no end. Longer waits are capped at INT_MAX milliseconds, about
// 24 days, instead of overflowing.
int poll_millis(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  return static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
}

}  // namespace

SocketHandle listen_loopback(int port, int backlog) {
  SocketHandle socket = new_socket(false);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in address = loopback(port);
  if (::bind(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_of(socket), backlog) != 0) {
    ::close(fd_of(socket));
    return kNoSocket;
  }
  return socket;
}

void widen_backlog(SocketHandle listening) { ::listen(fd_of(listening), SOMAXCONN); }

SocketHandle accept_connection(SocketHandle listening) {
  for (;;) {
    int fd = ::accept(fd_of(listening), nullptr, nullptr);
    // Only an interruption is tried again. With any other error fd is negative, and prepared()
    // makes it kNoSocket.
    if (fd >= 0 || errno != EINTR) return prepared(fd);
  }
}

SocketHandle connect_loopback(int port) {
  SocketHandle socket = new_socket(false);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in address = loopback(port);
  int result;
  do {
    result = ::connect(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_of(socket));
    return kNoSocket;
  }
  return socket;
}

SocketHandle start_connect_loopback(int port) {
  SocketHandle socket = new_socket(true);
  if (socket == kNoSocket) return kNoSocket;
  sockaddr_in address = loopback(port);
  // EINPROGRESS is the usual answer of a non-blocking connect and means it goes on in the
  // background; an immediate success is accepted as well.
  if (::connect(fd_of(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd_of(socket));
    return kNoSocket;
  }
  return socket;
}

int local_port(SocketHandle socket, std::string* ip) { return port_of(socket, false, ip); }
int peer_port(SocketHandle socket, std::string* ip) { return port_of(socket, true, ip); }

bool make_nonblocking(SocketHandle socket) {
  int fd = fd_of(socket);
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// May move fewer bytes than `size`; send_all() carries on from the count returned.
std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(fd_of(socket), data, size, kSendFlags);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // POSIX allows the two names to have different values, so both are tested.
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_of(socket), buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

int wait_sockets(std::vector<SocketWait>& sockets, std::chrono::milliseconds timeout) {
  // The watcher's set is rebuilt on every round; one buffer per thread saves
  // the allocation.
  thread_local std::vector<pollfd> fds;
  // Clearing keeps the capacity, which is what makes the buffer worth keeping.
  fds.clear();
  // Entry i of `fds` stands for entry i of `sockets`; the loop after the poll relies on that
  // order. poll() skips a negative descriptor, so an entry left at kNoSocket never becomes ready.
  for (const auto& entry : sockets) fds.push_back(pollfd{fd_of(entry.socket), poll_events(entry.events), 0});
  int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), poll_millis(timeout));
  // Every entry is written, also after a time-out or failure, so no result of an earlier round
  // survives. Nothing in this loop touches errno, which is still poll()'s when it is tested below.
  for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = ready > 0 ? found_events(fds[i].revents) : 0;
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready;
}

// An interrupted wait is repeated here, because the bool could not tell it from a time-out. An
// error or hang-up on the socket counts as ready; a failed poll() gives false.
bool wait_socket(SocketHandle socket, unsigned events, std::chrono::milliseconds timeout) {
  pollfd entry{fd_of(socket), poll_events(events), 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, poll_millis(timeout));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void shutdown_socket(SocketHandle socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }

void close_socket(SocketHandle socket) {
  if (socket != kNoSocket) ::close(fd_of(socket));
}

// The waker is a pipe: notify() writes a byte into one end and the waiting thread polls the other.
SocketWaker::SocketWaker() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Both ends must be non-blocking: the write end so that notify() returns when the pipe is full,
  // the read end so that the loop in drain() stops once it is empty.
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_ = fds[0];
  write_ = fds[1];
}

// No thread may still be waiting on handle() or calling notify() by now, since the system can give
// the same descriptor numbers to something else.
SocketWaker::~SocketWaker() {
  ::close(fd_of(read_));
  ::close(fd_of(write_));
}

void SocketWaker::notify() {
  char byte = 1;
  ssize_t ignored = ::write(fd_of(write_), &byte, 1);  // a full pipe wakes it all the same
  (void)ignored;
}

// Takes all waiting bytes, so many notifications end as one wake-up. With 300 bytes waiting, the
// reads give 256, then 44, and the third fails with EAGAIN and ends the loop.
void SocketWaker::drain() {
  char drain[256];
  while (::read(fd_of(read_), drain, sizeof drain) > 0) {
  }
}

// Moves the soft limit only, and no further than the hard one. With a soft limit of 1024, a hard
// limit of 4096 and 10000 wanted, it sets and returns 4096; with 2000 wanted, it returns 2000.
std::size_t raise_socket_limit(std::size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(files.rlim_max, wanted);
    // A refused change leaves `files` as read, so the result is the limit really in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  // RLIM_INFINITY is a marker and not a count, so no limit is returned as a very large number that
  // is never below `wanted`.
  if (files.rlim_cur == RLIM_INFINITY) return std::max<std::size_t>(wanted, SIZE_MAX / 2);
  return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace zf::platform
