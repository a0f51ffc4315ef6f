// The keyword matcher on messages without a match, by number of keywords:
// what one message costs the monitor in a chosen chat.
#include <benchmark/benchmark.h>

#include "alerts/keyword_matcher.h"
#include "keyword_corpus.h"

namespace zf {
namespace {

// Times alerts::KeywordMatcher::find over a fixed set of generated messages and, separately, the
// building of the matcher. Each benchmark turns its arguments into a rule set through rules(), and
// run() builds one matcher from it, checks that no message matches, then times the searches. Every
// benchmark that goes through run() searches the same messages, so their results differ only by
// the rules.
constexpr std::size_t kMessages = 64;
// The same count and size that keyword_corpus_main.cc passes, with the same default seed, so the
// Python peer gets identical messages.
constexpr std::size_t kMessageBytes = 1200;

void run(benchmark::State& state, const alerts::MatchRules& rules) {
  const auto messages = bench::chat_messages(kMessages, kMessageBytes);
  const auto matcher = alerts::KeywordMatcher::build(rules);
  std::size_t bytes = 0;
  for (const std::string& message : messages) {
    // An untimed pass first: a match could end a search early and make it look cheap. An error set
    // before the timed loop keeps that loop from running.
    if (auto found = matcher->find(message, -1001)) state.SkipWithError(("a message holds " + found->keyword).c_str());
    bytes += message.size();
  }
  for (auto _ : state) {
    for (const std::string& message : messages) benchmark::DoNotOptimize(matcher->find(message, -1001));
  }
  // One iteration searches all the messages, so 1,000 iterations count as 64,000 items.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
}

alerts::MatchRules rules(std::size_t keywords, std::size_t exclusions, std::size_t patterns, bool accents) {
  alerts::MatchRules rules;
  // A shorter list is the start of a longer one: a count of 1 gives only "pix", and 10 gives the
  // user's ten keywords.
  for (std::string& keyword : bench::keyword_list(keywords)) rules.keywords.push_back({std::move(keyword), {}, {}});
  auto pattern_keywords = bench::pattern_list();
  // Cuts the list to its first entries, and 0 drops them all. The list holds ten, so a larger
  // count would append empty keywords.
  pattern_keywords.resize(patterns);
  for (std::string& pattern : pattern_keywords) rules.keywords.push_back({std::move(pattern), {}, {}});
  rules.exclusions = bench::exclusion_list(exclusions);
  rules.ignore_accents = accents;
  return rules;
}

void BM_KeywordMatcherNoMatch(benchmark::State& state) {
  run(state, rules(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), 0, false));
}
BENCHMARK(BM_KeywordMatcherNoMatch)
    ->ArgNames({"keywords", "exclusions"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 100})
    ->Args({100, 100});

void BM_KeywordMatcherNoMatchIgnoringAccents(benchmark::State& state) {
  run(state, rules(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)), 0, true));
}
BENCHMARK(BM_KeywordMatcherNoMatchIgnoringAccents)->ArgNames({"keywords", "exclusions"})->Args({1000, 100});

// Patterns are tried only by messages that reach them: here every message,
// none matching.
void BM_KeywordMatcherPatterns(benchmark::State& state) {
  run(state, rules(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)),
                   static_cast<std::size_t>(state.range(2)), false));
}
BENCHMARK(BM_KeywordMatcherPatterns)
    ->ArgNames({"keywords", "exclusions", "patterns"})
    ->Args({10, 0, 10})
    ->Args({100, 100, 10});

// Building the matcher, which the monitor does when the configuration changes.
void BM_KeywordMatcherBuild(benchmark::State& state) {
  // Made outside the loop, so that only the build is timed, not the generation of the words.
  const auto configured = rules(static_cast<std::size_t>(state.range(0)), 100, 10, false);
  for (auto _ : state) benchmark::DoNotOptimize(alerts::KeywordMatcher::build(configured));
}
BENCHMARK(BM_KeywordMatcherBuild)->ArgNames({"keywords"})->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zf
