#include "alerts/keyword_matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>

#include "alerts/text_rules.h"

namespace zf::alerts {
namespace {

std::string quoted(std::string_view keyword) { return "\u201c" + std::string(keyword) + "\u201d"; }

std::string_view pattern_body(std::string_view keyword) { return keyword.substr(1, keyword.size() - 2); }

std::unique_ptr<RE2> compile_pattern(std::string_view keyword, std::string* notice) {
  if (code_point_length(pattern_body(keyword)) > kMaxPatternLength) {
    *notice = "O padrão " + quoted(keyword) + " passa de " + std::to_string(kMaxPatternLength) + " caracteres.";
    return nullptr;
  }
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern_body(keyword), options);
  if (!re->ok()) {
    *notice = "O padrão " + quoted(keyword) + " não é uma expressão regular válida.";
    return nullptr;
  }
  return re;
}

struct Rule {
  std::string keyword;
  std::unique_ptr<RE2> pattern;
  std::vector<std::string> exclusions;
  std::vector<std::int64_t> chat_ids;
};

}  // namespace

struct KeywordMatcher::Compiled {
  std::vector<Rule> rules;
  std::vector<std::string> exclusions;
};

KeywordMatcher::KeywordMatcher(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
KeywordMatcher::~KeywordMatcher() = default;

std::shared_ptr<const KeywordMatcher> KeywordMatcher::build(const MatchRules& rules) {
  auto compiled = std::make_unique<Compiled>();
  for (const KeywordRule& rule : rules.keywords) {
    Rule compiled_rule{rule.keyword, nullptr, rule.exclusions, rule.chat_ids};
    if (is_pattern(rule.keyword)) {
      std::string notice;
      compiled_rule.pattern = compile_pattern(rule.keyword, &notice);
      if (!compiled_rule.pattern) throw std::invalid_argument(notice);
    }
    compiled->rules.push_back(std::move(compiled_rule));
  }
  compiled->exclusions = rules.exclusions;
  return std::shared_ptr<const KeywordMatcher>(new KeywordMatcher(std::move(compiled)));
}

std::optional<KeywordMatch> KeywordMatcher::find(std::string_view text, std::int64_t chat_id) const {
  auto any_occurs = [&](const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains_keyword(text, w); });
  };
  if (any_occurs(compiled_->exclusions)) return std::nullopt;
  for (const Rule& rule : compiled_->rules) {
    if (!rule.chat_ids.empty() && std::find(rule.chat_ids.begin(), rule.chat_ids.end(), chat_id) == rule.chat_ids.end()) {
      continue;
    }
    std::string matched;
    if (rule.pattern) {
      re2::StringPiece input(text.data(), text.size()), found;
      if (!rule.pattern->Match(input, 0, input.size(), RE2::UNANCHORED, &found, 1)) continue;
      matched.assign(found.data(), found.size());
    } else {
      auto spans = keyword_spans(text, rule.keyword);
      if (spans.empty()) continue;
      matched = std::string(text.substr(spans[0].first, spans[0].second - spans[0].first));
    }
    if (any_occurs(rule.exclusions)) continue;
    return KeywordMatch{rule.keyword, std::move(matched)};
  }
  return std::nullopt;
}

bool is_pattern(std::string_view keyword) {
  return keyword.size() >= 3 && keyword.front() == '/' && keyword.back() == '/';
}

std::optional<std::string> keyword_refusal(std::string_view keyword) {
  if (!is_pattern(keyword)) return std::nullopt;
  std::string notice;
  if (compile_pattern(keyword, &notice)) return std::nullopt;
  return notice;
}

}  // namespace zf::alerts
