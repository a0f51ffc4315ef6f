// GET / over loopback HTTP with a large alert history: p50 and p99 of the
// whole request (queries, template, transfer) at 10,000 and 1,000,000 alerts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include "dashboard/main_page.h"
#include "dashboard/server.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// One store per process (its path is fixed at first use); it grows from one
// size to the next.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zelor-page-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    setenv("ZELOR_DB_PATH", (d / "bench.db").c_str(), 1);
    zf::storage::init_db();
    std::atexit([] { std::error_code ignored; fs::remove_all(bench_dir(), ignored); });
    return d;
  }();
  return dir;
}

std::int64_t stored_alerts() {
  zf::storage::ClosingConnection conn;
  SQLite::Statement stmt(conn.db(), "SELECT COUNT(*) FROM occurrences");
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

// Alerts spread over the last year, from 60 chats and 25 keywords, with
// realistic text and delivery details.
void grow_to(std::int64_t target) {
  bench_dir();
  std::int64_t have = stored_alerts();
  if (have >= target) return;
  zf::storage::ClosingConnection conn;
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
  services.monitor_running = [] { return true; };
  services.startup_enabled = [] { return false; };
  services.native_telegram_available = [] { return false; };
  services.update_status = [](bool) {
    return nlohmann::json{{"state", "not_checked"}, {"message", "Clique para verificar se existe uma versão nova."}};
  };
  services.update_preferences = [] { return nlohmann::json{{"notify", false}, {"automatic", false}}; };
  return services;
}

void BM_MainPage(benchmark::State& state) {
  grow_to(state.range(0));
  zf::dashboard::DashboardServer server;
  const int port = server.bind_to_any_port("127.0.0.1");
  zf::dashboard::configure_server(server, port);
  zf::dashboard::Router router(server);
  router.get("/", zf::dashboard::main_page_handler(bench_services()));
  router.finish();
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/");
    const auto end = std::chrono::steady_clock::now();
    if (!res || res->status != 200) {
      state.SkipWithError("GET / failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  server.stop();
  thread.join();
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  const auto at = [&](double q) { return millis[std::min(millis.size() - 1, static_cast<std::size_t>(q * millis.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["alerts"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_MainPage)->Arg(10'000)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainPage)->Arg(1'000'000)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
