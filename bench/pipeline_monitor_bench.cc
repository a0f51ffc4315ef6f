// The monitor process against the fake libtdjson: a whole catch-up of 20
// chosen chats with 2,000 messages each (time to the first heartbeat, start
// and connection included; the fake adds no delays), the resident memory
// while monitoring 500 chosen chats (the fake's few megabytes included), and
// how long a Saved Messages copy stays confirmed by Telegram but unrecorded:
// a kill then sends it again at the next start.
#if defined(ZELOR_BINARY) && defined(ZELOR_FAKE_TDJSON)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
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

// Runs the real monitor program on a prepared world and measures it from outside, through its
// database, its /proc entry and the fake's files. A MonitorRun creates a temporary directory with
// the database and the fake's world, starts the monitor on request and removes everything when
// destroyed. Construction has to come first, then any change to the environment, then
// start_and_catch_up(), since the monitor is configured through environment variables. These and
// the database path belong to the whole process, so only one run can be active at a time.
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
    // A loopback address, so that bot requests stay on this machine.
    setenv("ZELOR_TELEGRAM_BOT_API_BASE", "http://127.0.0.1:9", 1);
    setenv("TELEGRAM_API_ID", "12345", 1);
    setenv("TELEGRAM_API_HASH", "0123456789abcdef", 1);
    setenv("NOTIFICATION_MODE", "desktop", 1);
    setenv("ZELOR_MONITOR_TIMING", "heartbeat=50", 1);
    unsetenv("ZELOR_FAKE_TDJSON_LOG");
    unsetenv("ZELOR_BOT_TOKEN");
    // Each run has its own directory, so the path fixed by an earlier run must be dropped before
    // the database is opened.
    storage::reset_db_path_for_testing();
    storage::init_db();
    storage::set_setting(storage::kKeyword, "bug");

    // Message m is dated m seconds after this point. With 2,000 messages the newest is still more
    // than two hours old, so none lies in the future.
    std::int64_t start = static_cast<std::int64_t>(std::time(nullptr)) - 3 * 3600;
    Json world = {{"auth", "ready"},
                  {"me", {{"id", 700100200}, {"first_name", "Ana"}, {"phone", "5511987654321"}}},
                  {"users", {{{"id", 501}, {"first_name", "Bruno"}}}},
                  {"chats", Json::array()},
                  {"page_size", 100}};
    auto conn = storage::connect();
    for (int c = 0; c < chats; ++c) {
      // Counts down from -1001000000001, so chat 1 is -1001000000002. The same id goes into the
      // world and the chats table, which is what makes the monitor follow the chat.
      std::int64_t id = -1001000000001 - c;
      Json messages = Json::array();
      // Every hundredth message holds the keyword: 2,000 messages give 20 hits per chat, and 3
      // messages give none.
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
    // the monitor can start.
    std::ofstream(data / "monitor_bug" / "fake_world.json") << world.dump();
    data_ = data;
  }
  ~MonitorRun() {
    // The child is stopped before its directory is removed, so that it does not go on writing
    // there. There is no child if the run was never started.
    if (child_) {
      child_->kill();
      child_->wait_for(std::chrono::seconds(5));
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the monitor and returns once the catch-up is over.
  bool start_and_catch_up() {
    platform::SpawnOptions options;
    options.stdout_path = data_ / "out.log";
    options.stderr_path = data_ / "err.log";
    child_ = platform::spawn({ZELOR_BINARY, "--monitor"}, options);
    // Returns false if no heartbeat appears in five minutes or the monitor exits first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
      // An empty or "0" value means that no heartbeat has been recorded yet.
      if (!beat.empty() && beat != "0") return true;
      if (child_->poll()) return false;
      // The pause limits how precisely the end is seen: a measured time can be about 5 ms too
      // long.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  const fs::path& data() const { return data_; }

  // Reads the Linux process status, where the value is in KiB; stod skips the leading blanks and
  // stops before the unit. "VmRSS: 51200 kB" gives 50. The result is 0 when the line is absent.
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
    MonitorRun run(20, 2000);
    // The clock starts after the world of 40,000 messages is built, and the time is set before the
    // run is destroyed, so neither setup nor cleanup counts.
    auto begin = std::chrono::steady_clock::now();
    if (!run.start_and_catch_up()) state.SkipWithError("the monitor did not finish its catch-up");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_MonitorCatchUp20Chats2000Messages)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_MonitorResidentMemory500Chats(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    // Three messages per chat hold no keyword, so the figure comes from following many chats and
    // not from alerts.
    MonitorRun run(500, 3);
    if (!run.start_and_catch_up()) state.SkipWithError("the monitor did not finish its catch-up");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = run.rss_mib();
  }
  state.counters["rss_MiB"] = rss;
}
BENCHMARK(BM_MonitorResidentMemory500Chats)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Alerts stream into two chats (keyword and plain messages mixed, each
// costing the store a write) while this process watches the rows every
// 100 µs: from the moment the fake's server holds a copy (stamped before it
// writes its world and confirms) to the first read that shows the copy
// recorded. Median, 99th percentile and worst, in milliseconds.
void BM_SavedMessagesConfirmedToRecorded(benchmark::State& state) {
  std::vector<double> windows;
  for (auto _ : state) {
    MonitorRun run(2, 0);
    // Has to come after the constructor, which sets "desktop", and before the monitor starts.
    setenv("NOTIFICATION_MODE", "salvos", 1);
    if (!run.start_and_catch_up()) state.SkipWithError("the monitor did not start");
    std::map<std::string, std::int64_t> seen_us;  // message text -> first read showing it recorded
    std::atomic<bool> posting{true};
    std::thread poster([&] {
      const fs::path control = run.data() / "monitor_bug" / "fake_control";
      fs::create_directories(control);
      // Alternates between the two chats, and every third text has no keyword: 200 of the 300
      // messages are alerts. For i = 5 the text is "nada 5" in the second chat.
      for (int i = 0; i < 300; ++i) {
        std::int64_t chat = -1001000000001 - (i % 2);
        std::string text = (i % 3 == 2 ? "nada " : "bug ") + std::to_string(i);
        Json command = {{"command", "new_message"}, {"chat_id", chat},
                        {"message", {{"id", i + 1}, {"text", text}, {"sender_user_id", 501}}}};
        char name[32];
        // Zero-padded, so that sorting by name keeps the posting order: 00000002 comes before
        // 00000010.
        std::snprintf(name, sizeof name, "%08d", i);
        std::ofstream(control / (std::string(name) + ".tmp")) << command.dump();
        // Written under another name and then renamed, so that a half-written .json file is never
        // visible.
        fs::rename(control / (std::string(name) + ".tmp"), control / (std::string(name) + ".json"));
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      }
      // Leaves time for the last copies to be recorded while the loop below is still reading.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      posting = false;
    });
    auto conn = storage::connect();
    // The LIKE text depends on the exact spacing of the stored JSON, with one blank after the
    // colon.
    auto stmt = conn.prepare(
        "SELECT message FROM occurrences WHERE delivery_details LIKE '%\"saved_messages\": \"delivered\"%'");
    while (posting) {
      // Wall-clock time, because it is compared with a stamp made by another process. It is taken
      // before the query, and try_emplace keeps the first time for each text.
      auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      while (stmt.executeStep()) seen_us.try_emplace(stmt.getColumn(0).getString(), now);
      // Ends the read, so that the next pass runs the query afresh and sees rows committed since.
      stmt.reset();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    poster.join();
    std::ifstream in(run.data() / "monitor_bug" / "fake_world.json");
    Json world = Json::parse(in);
    for (const auto& chat : world["chats"]) {
      // The id of the account itself, as given under "me" in the world: the chat with oneself is
      // Saved Messages.
      if (chat["id"] != 700100200) continue;
      for (const auto& copy : chat["messages"]) {
        std::string text = copy.value("text", "");
        // The line breaks on both sides make the match exact; without them "bug 1" would also be
        // found in the copy of "bug 10".
        for (const auto& [message, at] : seen_us)
          if (text.find("\n" + message + "\n") != std::string::npos)
            windows.push_back(static_cast<double>(at - copy.value("confirmed_us", std::int64_t{0})) / 1000.0);
      }
    }
  }
  // The indexing and back() below need at least one value.
  if (windows.empty()) return state.SkipWithError("no copy was recorded");
  std::sort(windows.begin(), windows.end());
  state.counters["copies"] = static_cast<double>(windows.size());
  state.counters["median_ms"] = windows[windows.size() / 2];
  // With 200 copies this is index 198, and the median is index 100.
  state.counters["p99_ms"] = windows[std::min(windows.size() - 1, windows.size() * 99 / 100)];
  state.counters["max_ms"] = windows.back();
}
BENCHMARK(BM_SavedMessagesConfirmedToRecorded)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zf
#endif
