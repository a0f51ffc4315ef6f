// POSIX: a double fork leaves the program to init in a session of its own,
// with the null device for its standard streams. Everything the grandchild
// needs is prepared before the first fork; a close-on-exec pipe brings
// exec's errno back, so "cannot be started" is an exception here.
#include "platform/pipe_posix.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

extern char** environ;

namespace zf::platform {

void start_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "start_detached");
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    bool replaced = false;
    for (const auto& [name, value] : extra_environment) replaced |= line.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.emplace_back(line);
  }
  for (const auto& [name, value] : extra_environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> args_p;
  for (auto& arg : args) args_p.push_back(arg.data());
  args_p.push_back(nullptr);

  // Descriptors above the standard three, for the loop below.
  int highest_fd = 65536;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536u) {
    highest_fd = static_cast<int>(limit.rlim_cur);
  }

  int report[2];
  if (cloexec_pipe(report) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t middle = fork();
  if (middle < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    throw std::system_error(saved, std::generic_category(), "fork");
  }
  if (middle == 0) {
    // The grandchild belongs to init and to a session of its own, so it
    // outlives us and gets no signal meant for our group.
    if (fork() != 0) _exit(0);
    setsid();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    }
    // Nothing else of ours goes along: the program outlives the dashboard
    // and must not keep its listening socket bound for the application it
    // reopens. Close-on-exec rather than close, so the report pipe still
    // works when the exec fails.
#ifdef __linux__
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
      for (int fd = 3; fd < highest_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    execve(args_p[0], args_p.data(), envp.data());
    int failure = errno;
    (void)!write(report[1], &failure, sizeof failure);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) throw std::system_error(failure, std::generic_category(), argv[0]);
}

}  // namespace zf::platform
