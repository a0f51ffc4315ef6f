#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alerts/alert_texts.h"
#include "alerts/keyword_matcher.h"
#include "keyword_corpus.h"
#include "platform/unicode_text.h"

namespace {

namespace tr = zf::alerts;

// Ten keywords as a user would configure them; none occurs as a whole word in
// the generated chat text, though prefixes and longer forms do.
constexpr const char* kConfigured = "pix, saque, erro, golpe, reembolso\nboleto; fraude, cartão, estorno, promoção";

// Chat-like Portuguese with accents, emoji, punctuation and line feeds, about
// `code_points` long.
std::string chat_text(std::size_t code_points, unsigned seed = 42) {
  const std::vector<std::string>& words = zf::bench::chat_words();
  std::mt19937 random(seed);
  std::string text;
  while (zf::platform::code_point_length(text) < code_points) {
    text += words[random() % words.size()];
    text += ' ';
  }
  return text;
}

// The keyword setting through find_keyword, 1,200-byte messages without a
// match, by number of keywords (the corpus of keyword_matcher_bench.cc).
void BM_FindKeywordNoMatch(benchmark::State& state) {
  const auto messages = zf::bench::chat_messages(64, 1200);
  std::string configured;
  for (const std::string& keyword : zf::bench::keyword_list(static_cast<std::size_t>(state.range(0)))) {
    configured += keyword + ",";
  }
  std::size_t bytes = 0;
  for (const std::string& message : messages) {
    if (tr::find_keyword(message, configured)) state.SkipWithError("a message holds a keyword");
    bytes += message.size();
  }
  for (auto _ : state) {
    for (const std::string& message : messages) benchmark::DoNotOptimize(tr::find_keyword(message, configured));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_FindKeywordNoMatch)->ArgNames({"keywords"})->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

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
