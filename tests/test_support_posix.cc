// Running programs for the tests on POSIX: fork and exec into a process
// group of the child's own, so that a kill of the group also ends what the
// program started. What runs and listens is read from /proc (Linux).
#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

// Both launchers turn the argument list and environment map into null-terminated pointer arrays
// before fork, so the child allocates nothing before execve. run_process feeds and drains three
// pipes and returns once the program has ended. A GroupProcess returns right after fork and keeps
// the pid and the collected status in Group, which exit_status and kill_group share so that the
// child is reaped once. The queries at the end read /proc anew on each call and leave zombies out.
extern char** environ;

namespace zf::testing {

namespace fs = std::filesystem;

namespace {

// The strings stay alive in `storage` while the pointers are used.
std::vector<char*> pointers(std::vector<std::string>& storage) {
  std::vector<char*> result;
  for (auto& s : storage) result.push_back(s.data());
  // execve has no count argument: this null ends the array.
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> result;
  for (const auto& [name, value] : env) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Split at the first "=": "A=b=c" gives the name "A" and the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  // A child may exit without reading its input. The writer's write then fails with EPIPE instead
  // of ending the whole test process.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec leaves the program only the copies made by dup2. If it also held the write end
  // of its own stdin, it would never see the end of its input.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env = environment();
  for (const auto& [name, value] : options.env) {
    if (value) env[name] = *value; else env.erase(name);
  }
  std::vector<std::string> env_strings = entries(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args = pointers(argv_copy);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A bad directory and a failed execve both come back as exit status 127, not as an exception.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its own reads would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Input goes out on its own thread: a child that fills an output pipe before reading all its
  // input would otherwise block against the parent. The close marks the end of input, for an empty
  // text too.
  std::thread writer([fd = in_pipe[1], text = options.stdin_text] {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  char buffer[65536];
  // Ends when both outputs are closed, not when the program exits, so a descendant that still
  // holds one keeps this waiting up to the deadline.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) { timed_out = true; break; }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) { if (errno == EINTR) continue; break; }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // The negative id addresses the whole group. Without a time-out, what the program left running
  // stays.
  if (timed_out) kill(-pid, SIGKILL);
  for (auto& f : fds) if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  writer.join();
  result.exit_status = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

// The status counts only once reaped is set. kill_group sets it without storing a status, so a
// later exit_status gives -1 unless one was collected before.
struct GroupProcess::Group {
  pid_t pid = -1;
  bool reaped = false;
  int status = -1;
};

GroupProcess::GroupProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& out, const fs::path& err)
    : group_(std::make_unique<Group>()) {
  std::vector<std::string> env_strings = entries(env);
  std::vector<char*> envp = pointers(env_strings);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args = pointers(argv_copy);
  std::string out_path = out.string(), err_path = err.string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Set on both sides: whichever runs first, the group exists before a kill.
  setpgid(pid, pid);
  group_->pid = pid;
}

GroupProcess::~GroupProcess() { kill_group(); }

int GroupProcess::pid() const { return group_->pid; }

std::optional<int> GroupProcess::exit_status() {
  if (group_->reaped) return group_->status;
  int status = 0;
  // With WNOHANG this is 0 while the program runs. A second wait after a successful one would
  // fail, hence the stored result.
  if (waitpid(group_->pid, &status, WNOHANG) != group_->pid) return std::nullopt;
  group_->reaped = true;
  group_->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return group_->status;
}

void GroupProcess::kill_group() {
  // Monitors it started live in its group, also once it has ended itself.
  kill(-group_->pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait is short; repeated calls skip it.
  if (!group_->reaped) {
    waitpid(group_->pid, nullptr, 0);
    group_->reaped = true;
  }
}

bool process_alive(int pid) {
  // Signal 0 sends nothing and only tests whether the process exists.
  if (kill(pid, 0) != 0) return false;
  // A zombie counts as gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program's name may itself contain ")". In "7 (a) b) Z 1" the last one is at index 7 and
  // the state at index 9.
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] != 'Z';
}

std::vector<int> live_children(int parent) {
  std::vector<int> pids;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    // /proc also has entries that are not processes, such as "self" and "net".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    auto close_paren = stat.rfind(')');
    // A process that ended since the listing has no stat text left.
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent && state != "Z") pids.push_back(std::stoi(name));
  }
  return pids;
}

bool listens_on(int pid, int port) {
  std::string inode;
  std::istringstream table(read_file("/proc/net/tcp"));
  char local[32];
  // The table prints the address as a little-endian hex word: port 8080 gives "0100007F:1F90". A
  // listener on all interfaces does not match.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    // 0A is the listening state; accepted connections share the local address but not the state.
    if (address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  std::error_code ignored;
  // The table names no process, so the socket's inode is looked up among the process's
  // descriptors, whose links read like "socket:[12345]".
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    auto target = fs::read_symlink(fd.path(), ignored);
    if (target.string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Positional, in the order of the struct's fields.
NetworkErrorNumbers network_error_numbers() { return {ECONNREFUSED, ETIMEDOUT, ENETUNREACH, ECONNRESET, EPIPE}; }

}  // namespace zf::testing
