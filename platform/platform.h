// The seam between the application and the operating system: which system
// this is, the environment, processes, signals, file locks and the browser.
// One implementation per system is chosen by the build (platform_posix.cc,
// platform_win.cc); logic above it that must be tested on another system's
// behalf takes a ProcessRunner or a System value instead of asking directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zf::platform {

enum class System { kLinux, kWindows, kMacos };

// The system this binary was built for.
System current_system();

// The variable's value; absent when unset (set but empty is "").
std::optional<std::string> get_env(const std::string& name);
// Sets it for this process and the children it starts. Not safe while other
// threads read the environment: the launcher calls it before a role runs.
void set_env(const std::string& name, const std::string& value);
// Removes it, under the same condition; nothing happens when it is unset.
void unset_env(const std::string& name);

// Absolute path of the running executable.
std::filesystem::path executable_path();
// The user's home directory (HOME, else the password database).
std::filesystem::path home_dir();

int current_pid();
// Whether a process with this id exists and this user may signal it
// (signal 0 on POSIX): another user's process counts as absent, since it
// cannot be ours to stop.
bool process_exists(int pid);
// A termination request (SIGTERM); false when it could not be sent.
bool terminate_process(int pid);
// An immediate kill (SIGKILL); false when it could not be sent.
bool kill_process(int pid);

struct RunResult {
  int exit_status = -1;  // -1 when the program could not be started
  std::string output;    // standard output and standard error, interleaved
};

// Runs short commands and captures what they print. Tests pass a fake that
// records the command lines (launchctl, id, powershell...).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual RunResult run(const std::vector<std::string>& argv) = 0;
};
// The real runner; waits for the command to end.
ProcessRunner& system_runner();

struct SpawnOptions {
  std::filesystem::path working_dir;  // empty: inherit
  std::filesystem::path stdout_path;  // empty: inherit; else appended to
  std::filesystem::path stderr_path;  // empty: inherit; else appended to
};

// A child process started by spawn(); the destructor neither waits nor kills.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // The exit status once it ended (reaping it), absent while it runs.
  virtual std::optional<int> poll() = 0;
  // Waits up to `timeout` for the end; the exit status, or absent.
  virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
  virtual void terminate() = 0;
  virtual void kill() = 0;
};

// Starts argv[0] with the rest as arguments; throws std::system_error when
// it cannot be started.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts argv[0] (a path: no search; on Windows a bare name such as
// "powershell" is searched as CreateProcessW does) detached, for a program
// that must outlive this process: the null device for its standard streams
// and no other descriptor or handle of ours, a session of its own (POSIX) or
// a process group without a console (Windows), and `extra_environment` set
// over ours. Does not wait; throws std::system_error when the program cannot
// be started.
void start_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_environment = {});

// An exclusive, non-blocking lock on a file, held until destruction (or the
// process ends). Other processes see it; the same file locked twice in one
// process fails as well.
class FileLock {
 public:
  // Absent when another holder has it; throws std::system_error when the
  // file cannot be opened.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens an address in the default browser; false when no opener worked.
bool open_url(const std::string& url);

}  // namespace zf::platform
