/*
 * Sorts errno values into the kinds callers tell apart, with kOther for the rest.
 */
#include "platform/network_error.h"

#include <cerrno>

namespace zf::platform {

NetworkErrorKind network_error_kind(long error) {
  switch (error) {
    case ECONNREFUSED: return NetworkErrorKind::kRefused;
    case ECONNRESET:
    case ECONNABORTED:
    // EPIPE comes from writing after the connection was closed.
    case EPIPE: return NetworkErrorKind::kReset;
    case ETIMEDOUT: return NetworkErrorKind::kTimedOut;
    default: return NetworkErrorKind::kOther;
  }
}

}  // namespace zf::platform
