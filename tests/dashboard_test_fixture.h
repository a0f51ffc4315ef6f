// A real dashboard process on a free loopback port, over its own data
// directory, and what the tests need around it: HTTP clients with and
// without browser headers, direct access to its database, and a stand-in
// monitor program.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/process_helpers.h"
#include "tests/test_support.h"

namespace zf::testing {

// The program standing in for the monitor (tests/stand_in_monitor.cc): it
// records its start in its working directory, writes its PID file there like
// the real monitor and waits. With its drive on Windows, like binary_path().
inline std::string stand_in_monitor() {
  return platform::path_utf8(std::filesystem::absolute(platform::utf8_path(ZELOR_STAND_IN_MONITOR)));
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
      process_.reset();
    }
    ADD_FAILURE() << "dashboard did not start: " << read_file(dir / "dashboard.err");
  }

 private:
  bool launch(const std::map<std::string, std::string>& env) {
    port_ = free_port();
    std::map<std::string, std::string> all = environment();
    for (const char* name : {"ZELOR_DEMO_MODE", "ZELOR_DB_PATH", "ZELOR_TELEGRAM_BOT_API_BASE", "ZELOR_BOT_TOKEN"})
      all.erase(name);
    all["ZELOR_DATA_DIR"] = platform::path_utf8(dir_);
    all["ZELOR_PORT"] = std::to_string(port_);
    all["ZELOR_SKIP_STARTUP"] = "1";
    // An address nothing listens on: offline unless a test says otherwise.
    all["ZELOR_TEST_PROBE_ADDRESS"] = "127.0.0.1:1";
    for (auto& [name, value] : env) all[name] = value;
    process_ = std::make_unique<GroupProcess>(std::vector<std::string>{binary_, "--dashboard"}, all,
                                              dir_ / "dashboard.out", dir_ / "dashboard.err");
    eventually([&] { return exit_status().has_value() || (listens_on(pid(), port_) && client().Get("/status")); });
    return !exit_status().has_value() && listens_on(pid(), port_);
  }

 public:
  // Kills it and the monitors it started in its group; stand-ins started
  // by the tests are stopped by the tests.
  ~Dashboard() = default;

  int port() const { return port_; }
  int pid() const { return process_ ? process_->pid() : -1; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A client like the tray's: no browser headers.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    return c;
  }

  // The exit status once the process ended (reaping it), absent before.
  std::optional<int> exit_status() { return process_ ? process_->exit_status() : std::optional<int>(-1); }

  SQLite::Database db() const {
    SQLite::Database database(platform::path_utf8(dir_ / "monitor_bug.db"), SQLite::OPEN_READWRITE);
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
  std::unique_ptr<GroupProcess> process_;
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
