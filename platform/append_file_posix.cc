#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/append_file.h"

namespace zf::platform {

bool append_line(const std::filesystem::path& file, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // O_APPEND makes the seek and the write one step.
  bool written = ::write(fd, whole.data(), whole.size()) == static_cast<ssize_t>(whole.size());
  ::close(fd);
  return written;
}

}  // namespace zf::platform
