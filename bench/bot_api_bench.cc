// Bot API delivery against the local stand-in, and what the shared TLS
// context saves: building one reads the system store and the whole bundle,
// fetching the shared one afterwards costs nothing.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "alerts/telegram_bot_api.h"
#include "storage/storage.h"
#include "alerts/https_trust.h"
#include "tests/bot_api_peer.h"

namespace {

using namespace zf;

std::filesystem::path scratch() {
  auto dir = std::filesystem::temp_directory_path() / ("zelor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Every call reads the bot's flood wait from the store: a store of its own.
void use_scratch_store() {
  ::setenv("ZELOR_DB_PATH", (scratch() / "monitor_bug.db").c_str(), 1);
  storage::reset_db_path_for_testing();
  storage::init_db();
}

void BM_SendBotAlertHttp(benchmark::State& state) {
  use_scratch_store();
  testing::BotApiPeer peer;
  ::setenv("ZELOR_TELEGRAM_BOT_API_BASE", peer.base().c_str(), 1);
  for (auto _ : state) alerts::send_bot_alert("1:bench", "42", "alerta de teste");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendBotAlertHttp)->UseRealTime();

void BM_SendBotAlertHttps(benchmark::State& state) {
  use_scratch_store();
  testing::TestCa ca(scratch() / "ca", "DNS:localhost,IP:127.0.0.1");
  testing::BotApiPeer peer(&ca);
  auto tls = alerts::TlsContext::build(ca.ca_pem());
  alerts::CallOptions options;
  options.tls = tls.get();
  ::setenv("ZELOR_TELEGRAM_BOT_API_BASE", peer.base().c_str(), 1);
  for (auto _ : state) alerts::send_bot_alert("1:bench", "42", "alerta de teste", options);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(ca.ca_pem().parent_path().parent_path());
}
BENCHMARK(BM_SendBotAlertHttps)->UseRealTime();

// What every request would pay if the context were not shared.
void BM_BuildTlsContext(benchmark::State& state) {
  auto bundle = alerts::shipped_ca_bundle();
  int loaded = 0;
  for (auto _ : state) loaded = alerts::TlsContext::build(bundle)->bundle_certificates();
  state.counters["bundle_certificates"] = loaded;
}
BENCHMARK(BM_BuildTlsContext)->Unit(benchmark::kMillisecond);

// Every call after the first: the same context, no reload.
void BM_SharedTlsContext(benchmark::State& state) {
  const auto* first = &alerts::telegram_ssl_context();
  for (auto _ : state) {
    const auto* again = &alerts::telegram_ssl_context();
    if (again != first) state.SkipWithError("a second context was built");
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_SharedTlsContext);

}  // namespace
