// Helpers shared by tests and benchmarks that run real processes: a free
// loopback port. (A private X display is in tests/xvfb_posix.h.)
#pragma once

#include "platform/socket.h"

namespace zf::testing {

// A port that was free a moment ago (bound to port 0, then released).
inline int free_port() {
  platform::SocketHandle socket = platform::listen_loopback(0);
  int port = platform::local_port(socket);
  platform::close_socket(socket);
  return port;
}

}  // namespace zf::testing
