// A real dashboard process on a free loopback port, over its own data
// directory, and what the tests need around it: HTTP clients with and
// without browser headers, direct access to its database, and a stand-in
// monitor program.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/process_helpers.h"
#include "tests/test_support.h"

extern char** environ;

namespace zf::testing {


// A shell script standing in for the monitor: it records its start in the
// working directory, writes its PID file there like the real monitor and
// waits; with FAKE_MONITOR_IGNORE_TERM=1 it ignores termination requests.
inline std::filesystem::path write_fake_monitor(const std::filesystem::path& dir) {
  auto path = dir / "fake-monitor.sh";
  write_file(path,
             "#!/bin/sh\n"
             "echo \"started in $(pwd)\"\n"
             "echo \"stderr line\" >&2\n"
             "echo $$ >> starts.txt\n"
             "echo $$ > .monitor_bug.pid\n"
             "if [ \"$FAKE_MONITOR_IGNORE_TERM\" = 1 ]; then trap '' TERM; fi\n"
             "exec sleep 600\n");
  chmod(path.c_str(), 0755);
  return path;
}

inline bool process_alive(int pid) {
  if (kill(pid, 0) != 0) return false;
  // A zombie counts as gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || stat.size() < close_paren + 3 || stat[close_paren + 2] != 'Z';
}

// Whether process `pid` itself listens on 127.0.0.1:`port` (and not some
// other test's server that took the port in between).
inline bool listens_on(int pid, int port) {
  std::string inode;
  std::istringstream table(read_file("/proc/net/tcp"));
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    auto target = std::filesystem::read_symlink(fd.path(), ignored);
    if (target.string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

class Dashboard {
 public:
  // Starts `zelor-fenwa --dashboard` in its own process group with the data
  // directory `dir` and waits until /status answers.
  // `binary`: another copy of the executable (an installed layout).
  explicit Dashboard(const std::filesystem::path& dir, std::map<std::string, std::string> env = {},
                     std::string binary = binary_path())
      : dir_(dir), binary_(std::move(binary)) {
    // A port found free can be taken by another test before the dashboard
    // binds it; then it ends at once and gets another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (launch(env)) return;
      if (!exited_) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exited_ = true;
      }
    }
    ADD_FAILURE() << "dashboard did not start: " << read_file(dir / "dashboard.err");
  }

 private:
  bool launch(const std::map<std::string, std::string>& env) {
    port_ = free_port();
    exited_ = false;
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"ZELOR_DEMO_MODE", "ZELOR_DB_PATH", "ZELOR_TELEGRAM_BOT_API_BASE", "ZELOR_BOT_TOKEN"})
      all.erase(name);
    all["ZELOR_DATA_DIR"] = dir_.string();
    all["ZELOR_PORT"] = std::to_string(port_);
    all["ZELOR_SKIP_STARTUP"] = "1";
    // An address nothing listens on: offline unless a test says otherwise.
    all["ZELOR_TEST_PROBE_ADDRESS"] = "127.0.0.1:1";
    for (auto& [name, value] : env) all[name] = value;
    std::vector<std::string> strings;
    for (auto& [name, value] : all) strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = binary_;
    std::string role = "--dashboard";
    std::string out = (dir_ / "dashboard.out").string(), err = (dir_ / "dashboard.err").string();
    char* argv[] = {binary.data(), role.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    eventually([&] { return exit_status().has_value() || (listens_on(pid_, port_) && client().Get("/status")); });
    return !exited_ && listens_on(pid_, port_);
  }

 public:
  ~Dashboard() {
    if (!exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Monitors it started live in its process group; stand-ins started by
    // the tests are stopped by the tests.
    kill(-pid_, SIGKILL);
  }

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A client like the tray's: no browser headers.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    return c;
  }

  // The exit status once the process ended (reaping it), absent before.
  std::optional<int> exit_status() {
    if (exited_) return status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    return std::nullopt;
  }

  SQLite::Database db() const {
    SQLite::Database database((dir_ / "monitor_bug.db").string(), SQLite::OPEN_READWRITE);
    database.setBusyTimeout(5000);
    return database;
  }
  void set(const std::string& key, const std::string& value) const {
    auto database = db();
    SQLite::Statement st(database,
                         "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    st.bind(1, key);
    st.bind(2, value);
    st.exec();
  }
  std::optional<std::string> get(const std::string& key) const {
    auto database = db();
    SQLite::Statement st(database, "SELECT value FROM settings WHERE key=?");
    st.bind(1, key);
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
  }
  std::vector<std::string> events(const std::string& type) const {
    auto database = db();
    SQLite::Statement st(database, "SELECT message FROM system_events WHERE event_type=? ORDER BY id");
    st.bind(1, type);
    std::vector<std::string> messages;
    while (st.executeStep()) messages.push_back(st.getColumn(0).getString());
    return messages;
  }
  long long count(const std::string& sql) const {
    auto database = db();
    return database.execAndGet(sql).getInt64();
  }

 private:
  std::filesystem::path dir_;
  std::string binary_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// The query parameters of a redirect's Location, with its path. The client
// library hands the header over percent-decoded; the notices hold no "&".
inline std::multimap<std::string, std::string> location_params(const httplib::Result& result,
                                                               std::string* path = nullptr) {
  std::string location = result->get_header_value("Location");
  auto question = location.find('?');
  if (path) *path = location.substr(0, question);
  std::multimap<std::string, std::string> params;
  if (question == std::string::npos) return params;
  std::string query = location.substr(question + 1, location.find('#') - question - 1);
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = std::min(query.find('&', begin), query.size());
    std::string pair = query.substr(begin, end - begin);
    auto equals = pair.find('=');
    params.emplace(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
    begin = end + 1;
  }
  return params;
}

inline std::string notice_of(const httplib::Result& result) {
  auto params = location_params(result);
  auto it = params.find("notice");
  return it == params.end() ? std::string() : it->second;
}

}  // namespace zf::testing
