// Keyword matching: the keyword setting and the monitor's keyword rules.
// The rules are compiled once per configuration: literal keywords by the
// whole-word rule of contains_keyword, patterns between slashes (RE2),
// exclusion words, keywords limited to some chats, and optionally accents
// ignored. Text is UTF-8; ill-formed bytes read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zf::alerts {

struct KeywordRule {
  std::string keyword;                  // as configured: a literal, or "/pattern/"
  std::vector<std::string> exclusions;  // this keyword's own exclusion words
  std::vector<std::int64_t> chat_ids;   // empty: every chosen chat
};

struct MatchRules {
  std::vector<KeywordRule> keywords;    // configured order
  std::vector<std::string> exclusions;  // global: any of them cancels the alert
  bool ignore_accents = false;
};

struct KeywordMatch {
  std::string keyword;       // as configured
  std::string matched_text;  // the message's own bytes that matched
};

// The longest pattern accepted, in code points between the slashes.
inline constexpr std::size_t kMaxPatternLength = 200;

class KeywordMatcher {
 public:
  // Throws std::invalid_argument whose what() is a Portuguese notice naming the
  // offending pattern, for a pattern that does not compile (with accents
  // ignored: once its marks are dropped), matches an empty text, or is over
  // the bound. A pattern is RE2 syntax, case-insensitive, over UTF-8, and is
  // not held to the whole-word rule (RE2's \b knows only ASCII letters).
  static std::shared_ptr<const KeywordMatcher> build(const MatchRules& rules);
  // The same with every keyword a literal, slashes or not, as the keyword
  // setting alone is matched.
  static std::shared_ptr<const KeywordMatcher> build_literals(const MatchRules& rules);
  // The first keyword in configured order that occurs in `text` (whole word, or
  // the pattern's match) and applies to `chat_id`, unless a global exclusion or
  // that keyword's own exclusion occurs; the next keyword may still match when
  // only a keyword's own exclusion holds.
  std::optional<KeywordMatch> find(std::string_view text, std::int64_t chat_id) const;

  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  struct Compiled;

 private:
  explicit KeywordMatcher(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// A keyword written between slashes: "/.../", at least one character inside.
bool is_pattern(std::string_view keyword);
// The notice that refuses `keyword` (a pattern that build would refuse with
// accents ignored or not), for a check before storing; absent when it is
// acceptable, and always for a literal.
std::optional<std::string> keyword_refusal(std::string_view keyword);

// How a keyword setting is split into keywords; either way pieces are
// trimmed, empty ones dropped, order and repeats kept.
enum class KeywordSplit {
  // At ';', ',' and line feed; Unicode white space trimmed. What the
  // monitor matches.
  kMonitor,
  // At ';' and ',' only; ASCII blanks trimmed. What the main page lists.
  kPage,
};
std::vector<std::string> parse_keywords(std::string_view value, KeywordSplit split = KeywordSplit::kMonitor);

// One keyword, matched by the whole-word rule, with nothing configured
// around it: `keyword` occurs in `text` as a whole word, by simple case
// folding per character (accents significant).
bool contains_keyword(std::string_view text, std::string_view keyword);
// The first keyword of a keyword setting (parse_keywords) found, spelled as
// configured; every keyword a literal.
std::optional<std::string> find_keyword(std::string_view text, std::string_view configured);
// Byte ranges [first, second) of `text` where `keyword` occurs as a whole
// word by the rules of contains_keyword, left to right; an occurrence that
// begins inside the one before is passed over. Ranges fall on code points.
std::vector<std::pair<std::size_t, std::size_t>> keyword_spans(std::string_view text, std::string_view keyword);

}  // namespace zf::alerts
