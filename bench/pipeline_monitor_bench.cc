// The monitor process against the fake libtdjson: a whole catch-up of 20
// chosen chats with 2,000 messages each (time to the first heartbeat, start
// and connection included; the fake adds no delays), and the resident memory
// while monitoring 500 chosen chats (the fake's few megabytes included).
#if defined(ZELOR_BINARY) && defined(ZELOR_FAKE_TDJSON)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "platform/platform.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One scratch installation: database, fake world file and at most one monitor child. The
// constructor configures the child through this process's own environment, so start each run
// before constructing another.
class MonitorRun {
 public:
  MonitorRun(int chats, int messages_per_chat) {
    std::string pattern = (fs::temp_directory_path() / "zelor-monitor-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::path data = dir_ / "data";
    fs::create_directories(data / "monitor_bug");
    setenv("ZELOR_DB_PATH", (data / "monitor_bug.db").c_str(), 1);
    setenv("ZELOR_DATA_DIR", data.c_str(), 1);
    setenv("ZELOR_TDJSON_PATH", ZELOR_FAKE_TDJSON, 1);
    setenv("ZELOR_TELEGRAM_BOT_API_BASE", "http://127.0.0.1:9", 1);
    setenv("TELEGRAM_API_ID", "12345", 1);
    setenv("TELEGRAM_API_HASH", "0123456789abcdef", 1);
    setenv("NOTIFICATION_MODE", "desktop", 1);
    setenv("ZELOR_MONITOR_TIMING", "heartbeat=50", 1);
    unsetenv("ZELOR_FAKE_TDJSON_LOG");
    unsetenv("ZELOR_BOT_TOKEN");
    // Each run gets a new, empty database. A heartbeat left by an earlier run would otherwise end
    // the wait in start_and_catch_up at once.
    storage::reset_db_path_for_testing();
    storage::init_db();
    storage::set_setting(storage::kKeyword, "bug");

    // Messages are one second apart from three hours ago, so even number 2000 is dated about 2 h
    // 27 min in the past and none lies in the future.
    std::int64_t start = static_cast<std::int64_t>(std::time(nullptr)) - 3 * 3600;
    Json world = {{"auth", "ready"},
                  {"me", {{"id", 700100200}, {"first_name", "Ana"}, {"phone", "5511987654321"}}},
                  {"users", {{{"id", 501}, {"first_name", "Bruno"}}}},
                  {"chats", Json::array()},
                  {"page_size", 100}};
    auto conn = storage::connect();
    for (int c = 0; c < chats; ++c) {
      // The same id goes into the world file and the chats table; the two must agree for the
      // monitor to find its chosen chats in the fake.
      std::int64_t id = -1001000000001 - c;
      Json messages = Json::array();
      // Each hundredth message holds the keyword "bug": 20 of 2,000 per chat, 400 over 20 chats.
      // With 3 messages per chat there are none, so the memory run raises no keyword alerts.
      for (int m = 1; m <= messages_per_chat; ++m)
        messages.push_back({{"id", m},
                            {"date", start + m},
                            {"sender_user_id", 501},
                            {"text", m % 100 == 0 ? "achei um bug no app" : "mensagem comum do grupo número " +
                                                                                  std::to_string(m)}});
      world["chats"].push_back(
          {{"id", id}, {"type", "supergroup"}, {"title", "Grupo " + std::to_string(c)}, {"messages", messages}});
      auto stmt = conn.prepare("INSERT INTO chats(chat_id,name,kind,selected) VALUES(?,?,'grupo',1)");
      stmt.bind(1, static_cast<int64_t>(id));
      stmt.bind(2, "Grupo " + std::to_string(c));
      stmt.exec();
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the monitor can be started.
    std::ofstream(data / "monitor_bug" / "fake_world.json") << world.dump();
    data_ = data;
  }
  ~MonitorRun() {
    // child_ is null when the monitor was never started. Otherwise the process is killed and
    // waited for before its directory is removed, so that it does not write there during the
    // removal.
    if (child_) {
      child_->kill();
      child_->wait_for(std::chrono::seconds(5));
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the monitor and returns once the catch-up is over.
  bool start_and_catch_up() {
    // Polls the database for the heartbeat the child writes. Gives false if the child exits first
    // or five minutes pass; the logs in data_ go away with the directory.
    platform::SpawnOptions options;
    options.stdout_path = data_ / "out.log";
    options.stderr_path = data_ / "err.log";
    child_ = platform::spawn({ZELOR_BINARY, "--monitor"}, options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // A missing setting or "0" means no heartbeat yet.
      std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
      if (!beat.empty() && beat != "0") return true;
      if (child_->poll()) return false;
      // The pause is part of the measured time: the result can be late by about 5 ms plus one read
      // of the setting.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Needs a started child. The kernel gives the figure in kB, so 20480 becomes 20 MiB; stod skips
  // the leading blanks and stops at the unit. Without a VmRSS line, as when the process is gone,
  // the result is 0.
  double rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  fs::path dir_, data_;
  std::unique_ptr<platform::Child> child_;
};

void BM_MonitorCatchUp20Chats2000Messages(benchmark::State& state) {
  for (auto _ : state) {
    // Building the world and filling the database happen before begin, and the teardown comes
    // after SetIterationTime, so manual time leaves both out.
    MonitorRun run(20, 2000);
    auto begin = std::chrono::steady_clock::now();
    if (!run.start_and_catch_up()) state.SkipWithError("the monitor did not finish its catch-up");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_MonitorCatchUp20Chats2000Messages)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_MonitorResidentMemory500Chats(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    MonitorRun run(500, 3);
    if (!run.start_and_catch_up()) state.SkipWithError("the monitor did not finish its catch-up");
    // Gives the process a moment to settle after the first heartbeat. The reading must come before
    // run leaves scope, because its destructor kills the child.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = run.rss_mib();
  }
  // This counter is the result; the reported real time also covers the setup and the pause.
  state.counters["rss_MiB"] = rss;
}
BENCHMARK(BM_MonitorResidentMemory500Chats)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zf
#endif
