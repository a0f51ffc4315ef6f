// Shared vocabulary of the tests: scratch directories, this process's
// environment and running the real binary as a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/path_text.h"
#include "platform/platform.h"

namespace zf::testing {

// A fresh directory under the build tree, removed when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// This process's environment, through the product's own seam: on Windows
// the C runtime's copy is not what the product reads. Paths go in as UTF-8,
// as the product reads them back.
inline void set_env(const std::string& name, const std::string& value) { platform::set_env(name, value); }
inline void set_env(const std::string& name, const char* value) { platform::set_env(name, value); }
inline void set_env(const std::string& name, const std::filesystem::path& value) {
  platform::set_env(name, platform::path_utf8(value));
}
inline void unset_env(const std::string& name) { platform::unset_env(name); }

// Sets a variable for a scope and then puts back what was there before,
// an absent variable included.
class ScopedEnv {
 public:
  template <typename Value>
  ScopedEnv(std::string name, const Value& value) : name_(std::move(name)), previous_(platform::get_env(name_)) {
    set_env(name_, value);
  }
  ~ScopedEnv() {
    if (previous_) platform::set_env(name_, *previous_);
    else platform::unset_env(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

struct ProcessResult {
  int exit_status = -1;  // -1: killed after the time-out or by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with an absent value, removed) on top of this
  // process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;
  std::string stdin_text;
  std::chrono::milliseconds timeout{30000};
};

// Runs a program to its end and captures both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// This process's environment, as UTF-8.
std::map<std::string, std::string> environment();

// A program a test starts with exactly `env` as its environment and its
// outputs appended to two files, in a group of its own (a process group on
// POSIX, a job object on Windows): what it starts ends with the group.
// Killed with its group when destroyed. Throws when it cannot be started.
class GroupProcess {
 public:
  GroupProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& out, const std::filesystem::path& err);
  ~GroupProcess();
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  int pid() const;
  // The exit status once the program ended (-1 when killed), absent before.
  std::optional<int> exit_status();
  // Kills the program, if it still runs, and everything left in its group.
  void kill_group();

 private:
  struct Group;
  std::unique_ptr<Group> group_;
};

// Whether a process with this id runs (an ended one that is not reaped yet
// counts as gone).
bool process_alive(int pid);
// The processes that `parent` started and that still run (an ended one that
// is not reaped yet counts as ended).
std::vector<int> live_children(int parent);
// Whether process `pid` itself listens on 127.0.0.1:`port` (and not some
// other test's server that took the port in between).
bool listens_on(int pid, int port);

// The system's numbers for a few network failures, as curl reports them:
// errno values on POSIX, Winsock's on Windows.
struct NetworkErrorNumbers {
  int refused, timed_out, unreachable, reset, broken_pipe;
};
NetworkErrorNumbers network_error_numbers();

// Path of the built zelor-fenwa executable.
std::string binary_path();

// Asks `predicate` every 10 ms until it holds or `limit` has passed; the
// last answer. Tests wait on conditions with a bound, never a fixed sleep.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace zf::testing
