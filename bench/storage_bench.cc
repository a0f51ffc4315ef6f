// Each store operation opens, uses and closes its own connection; these
// figures are what one call costs on a real file, connection included.
// Wall-clock rates: the writes mostly wait for the disk, not the CPU.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/alert_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf {
namespace {

namespace fs = std::filesystem;

// One database for the whole run, in a scratch directory removed at exit.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "zelor-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("ZELOR_DB_PATH", (dir_ / "bench.db").c_str(), 1);
    storage::reset_db_path_for_testing();
    storage::init_db();
    storage::set_setting("keyword", "bug;erro;falha");
  }
  ~BenchStore() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

void use_store() { static BenchStore store; }

void rate(benchmark::State& state) {
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StorageGetSetting(benchmark::State& state) {
  use_store();
  for (auto _ : state) benchmark::DoNotOptimize(storage::get_setting("keyword"));
  rate(state);
}
BENCHMARK(BM_StorageGetSetting)->UseRealTime();

void BM_StorageSetSetting(benchmark::State& state) {
  use_store();
  std::int64_t n = 0;
  for (auto _ : state) storage::set_setting("monitor_connection_heartbeat", std::to_string(++n));
  rate(state);
}
BENCHMARK(BM_StorageSetSetting)->UseRealTime();

void BM_StorageSaveOccurrence(benchmark::State& state) {
  use_store();
  static std::int64_t message_id = 0;
  storage::NewOccurrence occurrence{.chat_id = -1001234567890, .chat_name = "Grupo de testes",
                                    .author = "Ana Souza",
                                    .message = "Encontrei um bug na tela de pagamento, alguém confirma? 🐞",
                                    .keyword = "bug",
                                    .message_link = "https://t.me/c/1234567890/1",
                                    .message_date = "2026-12-20T22:00:00+00:00",
                                    .delay_seconds = 1};
  for (auto _ : state) {
    occurrence.message_id = ++message_id;
    storage::save_occurrence(occurrence);
  }
  rate(state);
}
BENCHMARK(BM_StorageSaveOccurrence)->UseRealTime();

}  // namespace
}  // namespace zf
