/*
 * Measures keyword search and message splitting on generated chat text, in memory only. Each
 * benchmark builds its text once from a fixed seed before the timed loop, so runs compare the same
 * input. The two search benchmarks first check that the text gives the expected answer, no match
 * or the last keyword, because a wrong fixture would time a different path.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alerts/text_rules.h"

namespace {

namespace tr = zf::alerts;

// Ten keywords as a user would configure them; none occurs as a whole word in
// the generated chat text, though prefixes and longer forms do.
constexpr const char* kConfigured = "pix, saque, erro, golpe, reembolso\nboleto; fraude, cartão, estorno, promoção";

// Chat-like Portuguese with accents, emoji, punctuation and line feeds, about
// `code_points` long.
std::string chat_text(std::size_t code_points, unsigned seed = 42) {
  // "pixel", "erros", "saques", "boletos" and "cartões" are deliberate near misses: they begin
  // like a keyword but must not match. Adding a configured keyword here would make the no-match
  // benchmark report an error.
  static const std::vector<std::string> words = {
      "olá",     "pessoal", "alguém",  "sabe",    "se",        "o",        "aplicativo", "está", "funcionando",
      "hoje?",   "não",     "consegui", "fazer",  "pagamento", "ação",     "coração",    "😀",   "🚀",
      "👍",      "amanhã",  "reunião", "às",      "três",      "horas",    "você",       "também", "informação",
      "preço",   "é",       "mês",     "então",   "vamos",     "ver",      "depois",     "grupo", "mensagem",
      "obrigado!", "valeu,", "pixel",  "erros",   "saques",    "boletos",  "cartões",    "R$",   "150,00",
      "entrega", "Brasil",  "São",     "Paulo",   "\n",        "rápido",   "ótimo",      "💰",   "#oferta"};
  // The engine's sequence is set by the standard, and taking the remainder avoids library-specific
  // distributions, so a seed gives the same words everywhere.
  std::mt19937 random(seed);
  std::string text;
  // Whole words are added, so the text can overshoot: 200 asked for gives 200 to 211 code points,
  // the longest word being 11 plus a space.
  while (tr::code_point_length(text) < code_points) {
    text += words[random() % words.size()];
    text += ' ';
  }
  return text;
}

void BM_FindKeywordNoMatch(benchmark::State& state) {
  std::string text = chat_text(static_cast<std::size_t>(state.range(0)));
  if (tr::find_keyword(text, kConfigured)) state.SkipWithError("the text holds a keyword");
  for (auto _ : state) benchmark::DoNotOptimize(tr::find_keyword(text, kConfigured));
  // Bytes, not code points: accented letters take two bytes and emoji four, so the size exceeds
  // the argument.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_message"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FindKeywordNoMatch)->Arg(200)->Arg(1000)->Arg(4000);

// The last configured keyword at the very end: every start is still checked.
void BM_FindKeywordLateMatch(benchmark::State& state) {
  // The generated text ends in a space, so the keyword stands as a word of its own. Its capitals
  // also exercise case folding of Ç and Ã, and the result must be the configured spelling.
  std::string text = chat_text(static_cast<std::size_t>(state.range(0))) + "PROMOÇÃO";
  if (tr::find_keyword(text, kConfigured) != "promoção") state.SkipWithError("no match");
  for (auto _ : state) benchmark::DoNotOptimize(tr::find_keyword(text, kConfigured));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindKeywordLateMatch)->Arg(1000);

void BM_SplitTelegramMessage(benchmark::State& state) {
  std::string text = chat_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tr::split_telegram_message(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Counted by one extra call outside the timed loop.
  state.counters["parts"] = static_cast<double>(tr::split_telegram_message(text).size());
}
BENCHMARK(BM_SplitTelegramMessage)->Arg(9000)->Arg(40000);

}  // namespace
