/*
 * Sorts Winsock error numbers into the shared kinds, with kOther for the rest, 0 included.
 */
#include "platform/network_error.h"

#include <winsock2.h>

namespace zf::platform {

NetworkErrorKind network_error_kind(long error) {
  switch (error) {
    case WSAECONNREFUSED: return NetworkErrorKind::kRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    // WSAESHUTDOWN comes from using a socket already shut down.
    case WSAESHUTDOWN: return NetworkErrorKind::kReset;
    case WSAETIMEDOUT: return NetworkErrorKind::kTimedOut;
    default: return NetworkErrorKind::kOther;
  }
}

}  // namespace zf::platform
