/*
 * Locks the binlog with a non-blocking flock on a descriptor that stays open as the lock, and
 * reads variables with getenv.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "binlog_lock.h"

namespace fake_tdjson {

std::intptr_t lock_binlog(const std::filesystem::path& binlog) {
  int fd = ::open(binlog.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closing the descriptor also drops its flock.
void unlock_binlog(std::intptr_t lock) { ::close(static_cast<int>(lock)); }

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace fake_tdjson
