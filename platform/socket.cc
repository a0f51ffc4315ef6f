/*
 * Repeats send_some() until nothing is left, so empty data succeeds without a send; kWouldBlock
 * ends it as a failure too.
 */
#include "platform/socket.h"

namespace zf::platform {

bool send_all(SocketHandle socket, std::string_view data) {
  while (!data.empty()) {
    std::ptrdiff_t n = send_some(socket, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zf::platform
