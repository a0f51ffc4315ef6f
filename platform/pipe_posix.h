// A pipe whose ends close on exec, so no child started meanwhile by another
// thread inherits them. macOS has no pipe2; there the flags follow at once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace zf::platform {

inline int cloexec_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

}  // namespace zf::platform
