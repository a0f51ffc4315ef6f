#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace zf::platform {

namespace fs = std::filesystem;

void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // whatever the umask took away or added
  ::close(fd);
}

void create_private_directory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  // EEXIST is another process that got there first, unless what is there is
  // no directory.
  int err = errno;
  if (err != EEXIST || !fs::is_directory(dir))
    throw std::system_error(err, std::generic_category(), "mkdir " + dir.string());
}

fs::path create_unique_directory(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), pattern);
  return pattern;
}

}  // namespace zf::platform
