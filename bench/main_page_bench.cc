// The main page over loopback HTTP with a large alert history: p50 and p99
// of GET / (queries, template, transfer) at 10,000 and 1,000,000 alerts and
// of a page of "Mostrar mais alertas"; and the CSV export of the whole
// history from a real dashboard process, with its time and peak memory.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dashboard/main_page.h"
#include "dashboard/process_env.h"
#include "dashboard/server.h"
#include "storage/storage.h"
#include "tests/process_helpers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// One store per process (its path is fixed at first use); it grows from one
// size to the next and is removed at exit. The path is never destroyed:
// exit handlers run after the statics made before them are gone, and a
// static path would already be empty when the handler reads it.
const fs::path& bench_dir() {
  static const fs::path* const dir = [] {
    auto* d = new fs::path(fs::temp_directory_path() / ("zelor-page-bench-" + std::to_string(getpid())));
    fs::create_directories(*d);
    setenv("ZELOR_DB_PATH", (*d / "bench.db").c_str(), 1);
    zf::storage::init_db();
    std::atexit([] { std::error_code ignored; fs::remove_all(bench_dir(), ignored); });
    return d;
  }();
  return *dir;
}

std::int64_t stored_alerts() {
  zf::storage::ClosingConnection conn;
  SQLite::Statement stmt(conn.db(), "SELECT COUNT(*) FROM occurrences");
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

// Alerts spread over the last year, from 60 chats and 25 keywords, with
// realistic text and delivery details; added in one transaction.
void grow_to(std::int64_t target) {
  bench_dir();
  std::int64_t have = stored_alerts();
  if (have >= target) return;
  zf::storage::ClosingConnection conn;
  // Random times scatter the inserts over the time indexes; with the
  // default page cache nearly every insert would wait for the disk.
  conn.exec("PRAGMA cache_size = -400000");
  conn.exec("INSERT OR IGNORE INTO chats(chat_id, name, kind, selected, username) "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
            "SELECT -1001000000 - i, 'Grupo de ofertas ' || i, 'grupo', i % 3 = 0, "
            "CASE WHEN i % 4 = 0 THEN 'ofertas' || i END FROM n");
  auto insert = conn.prepare(
      "INSERT INTO occurrences(chat_id, message_id, chat_name, author, message, keyword, message_link, "
      "message_date, delay_seconds, detected_at, delivery_status, delivery_details) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::mt19937_64 random(have + 7);
  const std::time_t now = Clock::to_time_t(Clock::now());
  for (std::int64_t i = have; i < target; ++i) {
    const int chat = 1 + static_cast<int>(random() % 60);
    const std::time_t at = now - static_cast<std::time_t>(random() % (365 * 86400));
    std::tm tm{};
    gmtime_r(&at, &tm);
    char detected[32];
    std::strftime(detected, sizeof detected, "%Y-%m-%d %H:%M:%S", &tm);
    char message_date[40];
    std::strftime(message_date, sizeof message_date, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    const std::string keyword = "palavra" + std::to_string(random() % 25);
    insert.bind(1, static_cast<std::int64_t>(-1001000000 - chat));
    insert.bind(2, i + 1);
    insert.bind(3, "Grupo de ofertas " + std::to_string(chat));
    insert.bind(4, "Autor " + std::to_string(random() % 500));
    insert.bind(5, "Mensagem " + std::to_string(i) + " com " + keyword +
                       " e um texto de tamanho comum para um grupo de ofertas, com preço e link.");
    insert.bind(6, keyword);
    insert.bind(7, "https://t.me/c/" + std::to_string(1000000 + chat) + "/" + std::to_string(i + 1));
    insert.bind(8, message_date);
    insert.bind(9, static_cast<int>(random() % 30));
    insert.bind(10, detected);
    insert.bind(11, "delivered");
    insert.bind(12, R"({"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"})");
    insert.exec();
    insert.reset();
  }
  conn.exec("PRAGMA optimize");
}

zf::dashboard::MainPageServices bench_services() {
  zf::dashboard::MainPageServices services;
  services.env = &zf::platform::Env::real();
  services.monitor_running = [] { return true; };
  services.startup_enabled = [] { return false; };
  services.native_telegram_available = [] { return false; };
  services.update_status = [](bool) {
    return nlohmann::json{{"state", "not_checked"}, {"message", "Clique para verificar se existe uma versão nova."}};
  };
  services.update_preferences = [] { return nlohmann::json{{"notify", false}, {"automatic", false}}; };
  return services;
}

// GET / and the JSON route of its "more" pages, served in this process the
// way the dashboard serves them. Set up before the socket is bound, as the
// dashboard does: the socket options (no Nagle delay) apply at binding.
class PageServer {
 public:
  PageServer() : port_(zf::testing::free_port()) {
    zf::dashboard::use_env(zf::platform::Env::real());
    zf::dashboard::configure_server(server_, port_);
    zf::dashboard::Router router(server_);
    router.get("/", zf::dashboard::main_page_handler(bench_services()));
    router.get("/api/alertas/mais", zf::dashboard::more_alerts_route);
    router.finish();
    if (!server_.bind_to_port("127.0.0.1", port_)) throw std::runtime_error("bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  zf::dashboard::DashboardServer server_;
  int port_;
  std::thread thread_;
};

// Times GET `path(i)` for each iteration i; reports p50 and p99.
template <typename Path>
void time_requests(benchmark::State& state, int port, const httplib::Headers& headers, Path path) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  std::vector<double> millis;
  for (auto _ : state) {
    const std::string target = path(millis.size());
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get(target, headers);
    const auto end = std::chrono::steady_clock::now();
    if (!res || res->status != 200) {
      state.SkipWithError(("GET " + target + " failed").c_str());
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["alerts"] = static_cast<double>(state.range(0));
}

void BM_MainPage(benchmark::State& state) {
  grow_to(state.range(0));
  PageServer server;
  time_requests(state, server.port(), {}, [](std::size_t) { return std::string("/"); });
}

// A page of "Mostrar mais alertas" after alerts picked at random over the
// whole history (ids and times are unrelated in the fixture): no filter, a
// chat filter, a search for a keyword that one alert in 25 carries.
void BM_MoreAlerts(benchmark::State& state) {
  grow_to(state.range(0));
  PageServer server;
  const std::string filters[] = {"", "&chat=-1001000007", "&q=palavra7"};
  const std::string filter = filters[state.range(1)];
  std::mt19937_64 random(42);
  std::vector<std::int64_t> cursors(997);
  for (auto& id : cursors) id = 1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(state.range(0)));
  time_requests(state, server.port(), {{"X-Requested-With", "XMLHttpRequest"}}, [&](std::size_t i) {
    return "/api/alertas/mais?antes=" + std::to_string(cursors[i % cursors.size()]) + filter;
  });
}

std::string proc_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "0";
}

// GET /alertas/exportar of the whole history from a real dashboard process
// over the bench store, the answer counted and dropped as it arrives.
// Reports the time, the size, and the process's peak resident memory before
// and after the export.
void BM_ExportCsv(benchmark::State& state) {
  grow_to(state.range(0));
  const int port = zf::testing::free_port();
  const fs::path data = bench_dir() / ("data-" + std::to_string(state.range(0)));
  fs::create_directories(data);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ZELOR_DATA_DIR", data.c_str(), 1);
    setenv("ZELOR_PORT", std::to_string(port).c_str(), 1);
    setenv("ZELOR_DEMO_MODE", "1", 1);
    setenv("ZELOR_SKIP_STARTUP", "1", 1);
    execl(ZELOR_BINARY, ZELOR_BINARY, "--dashboard", static_cast<char*>(nullptr));
    _exit(127);
  }
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 1000 && !client.Get("/status"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double start_kib = std::stod(proc_status(pid, "VmHWM"));

  std::size_t bytes = 0, lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    bytes = lines = 0;
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/alertas/exportar", [&](const char* data, std::size_t length) {
      bytes += length;
      lines += static_cast<std::size_t>(std::count(data, data + length, '\n'));
      return true;
    });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!res || res->status != 200) state.SkipWithError("export failed");
  }
  const double peak_kib = std::stod(proc_status(pid, "VmHWM"));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  state.counters["alerts"] = static_cast<double>(state.range(0));
  state.counters["rows"] = static_cast<double>(lines) - 1;
  state.counters["csv_mib"] = static_cast<double>(bytes) / (1024 * 1024);
  state.counters["seconds"] = seconds;
  state.counters["peak_rss_before_mib"] = start_kib / 1024;
  state.counters["peak_rss_after_mib"] = peak_kib / 1024;
}

// Registration order is run order, and the store only grows: everything at
// 10,000 alerts first.
BENCHMARK(BM_MainPage)->Arg(10'000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportCsv)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainPage)->Arg(1'000'000)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoreAlerts)->Args({1'000'000, 0})->Args({1'000'000, 1})->Args({1'000'000, 2})->ArgNames({"alerts", "filter"})
    ->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportCsv)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
