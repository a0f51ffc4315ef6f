// What an error number of the system's network calls means, for the few
// failures callers tell apart. The numbers are the system's own: errno
// values on POSIX, Winsock's (WSAECONNREFUSED...) on Windows, which is what
// curl reports on each.
#pragma once

namespace zf::platform {

enum class NetworkErrorKind {
  kOther,
  kRefused,   // nothing listens there
  kReset,     // the peer ended or broke the connection
  kTimedOut,  // the system gave up waiting
};

NetworkErrorKind network_error_kind(long error);

}  // namespace zf::platform
