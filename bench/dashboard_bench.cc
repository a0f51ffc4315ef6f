// The dashboard as the tray and the page's script meet it: a real
// `zelor-fenwa --dashboard` process on loopback, 8 keep-alive connections at
// once, each a thread of its own. Reports requests per second, the 99th
// percentile latency per thread and the idle process's resident memory; and
// its peak memory and threads under 200 clients for 30 seconds.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include "tests/process_helpers.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

constexpr int kStoredAlerts = 100'000;

using zf::testing::free_port;

// One dashboard for the whole run, over a scratch data directory holding
// 100,000 alerts, the newest ten of them recent.
class BenchDashboard {
 public:
  explicit BenchDashboard(bool with_alerts = true) : port_(free_port()) {
    std::string pattern = (fs::temp_directory_path() / "zelor-dashboard-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    pid_ = fork();
    if (pid_ == 0) {
      setenv("ZELOR_DATA_DIR", dir_.c_str(), 1);
      setenv("ZELOR_PORT", std::to_string(port_).c_str(), 1);
      setenv("ZELOR_TEST_PROBE_ADDRESS", "127.0.0.1:1", 1);
      unsetenv("ZELOR_DEMO_MODE");
      execl(ZELOR_BINARY, ZELOR_BINARY, "--dashboard", static_cast<char*>(nullptr));
      _exit(127);
    }
    httplib::Client probe("127.0.0.1", port_);
    for (int i = 0; i < 500 && !probe.Get("/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (with_alerts) seed();
  }
  ~BenchDashboard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  int port() const { return port_; }
  int pid() const { return pid_; }
  long long max_id() const { return kStoredAlerts; }

 private:
  void seed() {
    SQLite::Database db((dir_ / "monitor_bug.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db,
                             "INSERT INTO occurrences(chat_id,message_id,chat_name,author,message,keyword,"
                             "message_date,detected_at) VALUES(?,?,'Grupo','Ana','pagamento via pix','pix',"
                             "strftime('%Y-%m-%dT%H:%M:%S+00:00','now',?),datetime('now',?))");
    for (int i = 1; i <= kStoredAlerts; ++i) {
      std::string shift = std::to_string(i > kStoredAlerts - 10 ? 0 : -(kStoredAlerts - i) - 3600) + " seconds";
      insert.bind(1, static_cast<std::int64_t>(-1001234567890 - i % 50));
      insert.bind(2, i);
      insert.bind(3, shift);
      insert.bind(4, shift);
      insert.exec();
      insert.reset();
    }
    transaction.commit();
  }

  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

BenchDashboard& dashboard() {
  static BenchDashboard instance;
  return instance;
}

void run_requests(benchmark::State& state, const std::string& path, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", dashboard().port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    auto res = client.Get(path, headers);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] =
        benchmark::Counter(latencies[latencies.size() * 99 / 100], benchmark::Counter::kAvgThreads);
  }
  state.counters["requests"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DashboardStatus(benchmark::State& state) {
  if (state.thread_index() == 0) dashboard();
  run_requests(state, "/status", {});
}
BENCHMARK(BM_DashboardStatus)->Threads(8)->UseRealTime();

// The page's poll: after the newest alert it has seen, or from nothing.
void BM_DashboardLiveFeed(benchmark::State& state) {
  if (state.thread_index() == 0) dashboard();
  std::string after = std::to_string(state.range(0) ? dashboard().max_id() - 10 : 0);
  run_requests(state, "/api/alertas?after=" + after, {{"X-Requested-With", "XMLHttpRequest"}});
}
BENCHMARK(BM_DashboardLiveFeed)->Arg(1)->Arg(0)->ArgName("recent")->Threads(8)->UseRealTime();

// A number of /proc/<pid>/status: VmRSS, VmHWM (in KiB), Threads.
double proc_status(int pid, const std::string& field = "VmRSS") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0;
}

// A freshly started dashboard that has answered one /status, and the loaded
// one after the runs above.
void BM_DashboardIdleMemory(benchmark::State& state) {
  BenchDashboard idle(/*with_alerts=*/false);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto _ : state) {
  }
  state.counters["rss_kib"] = proc_status(idle.pid());
  state.counters["after_load_rss_kib"] = proc_status(dashboard().pid());
}
BENCHMARK(BM_DashboardIdleMemory)->Iterations(1)->UseRealTime();

// 200 clients at once for 30 seconds, each on its own keep-alive connection
// going round the page, the tray's poll, the live feed and a static file: the
// process's peak memory and threads, and the answers that were not 200 (503
// once more requests wait than the queue holds).
void BM_DashboardManyClients(benchmark::State& state) {
  BenchDashboard crowded;
  const int clients = static_cast<int>(state.range(0));
  const std::vector<std::string> paths = {"/", "/status", "/api/alertas?after=" + std::to_string(crowded.max_id() - 10),
                                          "/static/css/dashboard.css"};
  std::atomic<long> answered{0}, refused{0}, failed{0};
  std::atomic<bool> stop{false};
  double peak_threads = 0, peak_rss = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", crowded.port());
        client.set_keep_alive(true);
        client.set_read_timeout(30);
        for (std::size_t k = static_cast<std::size_t>(i); !stop; ++k) {
          auto res = client.Get(paths[k % paths.size()], {{"X-Requested-With", "XMLHttpRequest"}});
          (res && res->status == 200 ? answered : res && res->status == 503 ? refused : failed)++;
        }
      });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      peak_threads = std::max(peak_threads, proc_status(crowded.pid(), "Threads"));
      peak_rss = std::max(peak_rss, proc_status(crowded.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
  }
  state.counters["peak_rss_kib"] = std::max(peak_rss, proc_status(crowded.pid(), "VmHWM"));
  state.counters["peak_threads"] = peak_threads;
  state.counters["answered"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["refused_503"] = static_cast<double>(refused);
  state.counters["failed"] = static_cast<double>(failed);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  state.counters["rss_after_kib"] = proc_status(crowded.pid());
}
BENCHMARK(BM_DashboardManyClients)->Arg(200)->ArgName("clients")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zf
