// The POSIX side of the platform seam (Linux and macOS).
//
// Children are started with fork/exec. Everything the child needs (argument
// and path strings, opened log files) is prepared before fork, so that the
// child only calls async-signal-safe functions before exec; a close-on-exec
// pipe carries exec's errno back, which tells "could not start" apart from
// "started and failed".
#include "platform/pipe_posix.h"
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cstdlib>
#include <system_error>
#include <thread>

namespace zf::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Argument strings as exec wants them; `storage` must outlive the result.
std::vector<char*> exec_args(std::vector<std::string>& storage) {
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  return args;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps our pipe ends out of every other child started meanwhile.
  if (cloexec_pipe(fds) != 0) throw_errno("pipe");
  return {fds[0], fds[1]};
}

// In the child after fork: reports exec's failure through `error_fd` and
// leaves without running any of the parent's cleanup.
[[noreturn]] void exec_or_report(char* const* args, int error_fd) {
  ::execvp(args[0], args);
  int err = errno;
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// In the parent: the child's exec errno, or 0 once exec succeeded.
int read_exec_error(int error_fd) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(error_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(error_fd);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

int open_append(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open " + path.string());
  return fd;
}

class PosixRunner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv) override {
    RunResult result;
    if (argv.empty()) return result;
    std::vector<std::string> storage = argv;
    auto args = exec_args(storage);
    Pipe output, error;
    try {
      output = make_pipe();
      error = make_pipe();
    } catch (const std::system_error&) {
      close_quietly(output.read);
      close_quietly(output.write);
      return result;
    }
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid < 0) {
      int err = errno;
      for (int fd : {null_in, output.read, output.write, error.read, error.write}) close_quietly(fd);
      errno = err;
      return result;
    }
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (null_in >= 0) ::dup2(null_in, 0);
      ::dup2(output.write, 1);
      ::dup2(output.write, 2);
      exec_or_report(args.data(), error.write);
    }
    close_quietly(null_in);
    ::close(output.write);
    ::close(error.write);

    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(output.read, buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(output.read);
    int exec_error = read_exec_error(error.read);
    int status = wait_blocking(pid);
    result.exit_status = exec_error != 0 ? -1 : status;
    return result;
  }
};

class PosixChild final : public Child {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  int pid() const override { return pid_; }

  std::optional<int> poll() override {
    if (status_) return status_;
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) {
      status_ = decode_status(status);
    } else if (done < 0) {
      status_ = -1;  // not our child any more: nothing left to wait for
    }
    return status_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto status = poll()) return status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void terminate() override {
    if (!poll()) ::kill(pid_, SIGTERM);
  }
  void kill() override {
    if (!poll()) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace

System current_system() {
#if defined(__APPLE__)
  return System::kMacos;
#else
  return System::kLinux;
#endif
}

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) throw_errno("setenv " + name);
}

void unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) throw_errno("unsetenv " + name);
}

fs::path executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw std::runtime_error("executable path");
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::error_code ec;
  fs::path resolved = fs::canonical(buffer, ec);
  return ec ? fs::absolute(buffer) : resolved;
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

fs::path home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::path("/");
}

int current_pid() { return static_cast<int>(::getpid()); }

// A pid of 0 or below names a process group (or every process) to kill(2):
// never a single process, so it is refused before it reaches the system.
bool process_exists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

bool terminate_process(int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

bool kill_process(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

ProcessRunner& system_runner() {
  static PosixRunner runner;
  return runner;
}

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "spawn");
  std::vector<std::string> storage = argv;
  auto args = exec_args(storage);
  std::string working_dir = options.working_dir.string();
  int out_fd = options.stdout_path.empty() ? -1 : open_append(options.stdout_path);
  int err_fd = -1;
  try {
    err_fd = options.stderr_path.empty() ? -1 : open_append(options.stderr_path);
  } catch (...) {
    close_quietly(out_fd);
    throw;
  }
  Pipe error;
  try {
    error = make_pipe();
  } catch (...) {
    close_quietly(out_fd);
    close_quietly(err_fd);
    throw;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out_fd, err_fd, error.read, error.write}) close_quietly(fd);
    errno = err;
    throw_errno("fork");
  }
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      int err = errno;
      ssize_t ignored = ::write(error.write, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    exec_or_report(args.data(), error.write);
  }
  close_quietly(out_fd);
  close_quietly(err_fd);
  ::close(error.write);
  if (int err = read_exec_error(error.read); err != 0) {
    wait_blocking(pid);
    throw std::system_error(err, std::generic_category(), "spawn " + argv[0]);
  }
  return std::make_unique<PosixChild>(pid);
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open " + path.string());
  // flock belongs to the open file description, so a second open of the same
  // file in this process conflicts too (fcntl locks would not).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) return std::nullopt;
    errno = err;
    throw_errno("flock " + path.string());
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { close_quietly(fd_); }

bool open_url(const std::string& url) {
  // The opener may stay alive as long as the browser it started, so its
  // output goes nowhere (a captured pipe would never reach its end) and a
  // still running opener after a few seconds counts as success.
  const char* opener = current_system() == System::kMacos ? "open" : "xdg-open";
  try {
    auto child = spawn({opener, url}, {.stdout_path = "/dev/null", .stderr_path = "/dev/null"});
    auto status = child->wait_for(std::chrono::seconds(5));
    return !status || *status == 0;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zf::platform
