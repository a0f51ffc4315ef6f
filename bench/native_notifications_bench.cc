// One notification through the queue: the monitor's enqueue and the tray's
// take, each its own connection and transaction on a real database file.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "alerts/native_notifications.h"
#include "storage/storage.h"

namespace {

using namespace zf;

void BM_NotificationRoundTrip(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("zelor-bench-queue-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("ZELOR_DB_PATH", (dir / "monitor_bug.db").c_str(), 1);
  storage::reset_db_path_for_testing();  // another benchmark may have fixed one
  storage::init_db();
  for (auto _ : state) {
    double now = platform::Env::real().wall_seconds();
    alerts::enqueue_notification("BUG detectado", "ana: mensagem", now);
    if (alerts::take_notifications(now).size() != 1) state.SkipWithError("row lost");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NotificationRoundTrip)->UseRealTime();

}  // namespace
