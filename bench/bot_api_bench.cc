// Bot API delivery against the local stand-in, on the bot's warm connection
// and on a fresh one each time, on loopback and over a slow link (a relay
// that delays 50 ms each way); and what the shared TLS context saves:
// building one reads the system store and the whole bundle, fetching the
// shared one afterwards costs nothing.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alerts/alert_texts.h"
#include "alerts/https_trust.h"
#include "alerts/telegram_bot_api.h"
#include "platform/env.h"
#include "storage/storage.h"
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
  for (auto _ : state) alerts::send_bot_alert("1:bench", "42", "alerta de teste", {.env = &platform::Env::real()});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendBotAlertHttp)->UseRealTime();

// Arg 0: a fresh connection for every alert (closed before each), as every
// alert had before connections were kept; 1: the warm one.
void BM_SendBotAlertHttps(benchmark::State& state) {
  use_scratch_store();
  const bool warm = state.range(0) == 1;
  testing::TestCa ca(scratch() / "ca", "DNS:localhost,IP:127.0.0.1");
  testing::BotApiPeer peer(&ca);
  auto tls = alerts::TlsContext::build(ca.ca_pem());
  alerts::CallOptions options{.env = &platform::Env::real()};
  options.tls = tls.get();
  ::setenv("ZELOR_TELEGRAM_BOT_API_BASE", peer.base().c_str(), 1);
  alerts::send_bot_alert("1:bench", "42", "alerta de teste", options);
  for (auto _ : state) {
    if (!warm) alerts::close_idle_bot_connections();
    alerts::send_bot_alert("1:bench", "42", "alerta de teste", options);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = peer.connections();
  std::filesystem::remove_all(ca.ca_pem().parent_path().parent_path());
}
BENCHMARK(BM_SendBotAlertHttps)->Arg(0)->Arg(1)->ArgName("warm")->UseRealTime();

// The stand-in over TLS behind a relay that delays 50 ms each way, and a
// connection's first bytes one round trip more (TCP's handshake): an alert
// of one part or of three, each request on a fresh connection as before
// connections were kept (arg warm 0; the parts sent one by one), or on the
// warm connection. round_trips_per_part: the time of one part in 100 ms
// round trips.
void BM_SendBotAlertSlowLink(benchmark::State& state) {
  use_scratch_store();
  const bool warm = state.range(0) == 1;
  const int parts = static_cast<int>(state.range(1));
  testing::TestCa ca(scratch() / "ca", "DNS:localhost,IP:127.0.0.1");
  testing::BotApiPeer peer(&ca);
  testing::Relay relay(peer.port(), std::chrono::milliseconds(50));
  auto tls = alerts::TlsContext::build(ca.ca_pem());
  alerts::CallOptions options{.env = &platform::Env::real()};
  options.tls = tls.get();
  ::setenv("ZELOR_TELEGRAM_BOT_API_BASE", relay.base("https").c_str(), 1);
  std::string alert = "alerta de teste";
  if (parts == 3) {
    alert.clear();
    for (int i = 0; i < 900; ++i) alert += "alerta ok\n";
  }
  const std::vector<std::string> split = alerts::split_telegram_message(alert);
  alerts::send_bot_alert("1:bench", "42", alert, options);
  for (auto _ : state) {
    if (warm) {
      alerts::send_bot_alert("1:bench", "42", alert, options);
      continue;
    }
    for (const std::string& part : split) {
      state.PauseTiming();
      alerts::close_idle_bot_connections();
      state.ResumeTiming();
      alerts::send_bot_alert("1:bench", "42", part, options);
    }
  }
  state.counters["round_trips_per_part"] = benchmark::Counter(
      static_cast<double>(state.iterations() * parts) * 0.1, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["connections"] = relay.connections();
  std::filesystem::remove_all(ca.ca_pem().parent_path().parent_path());
}
BENCHMARK(BM_SendBotAlertSlowLink)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 3})
    ->Args({1, 3})
    ->ArgNames({"warm", "parts"})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
