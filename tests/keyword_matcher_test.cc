#include "alerts/keyword_matcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zf::alerts {
namespace {

constexpr std::int64_t kChat = -1001;
constexpr std::int64_t kOtherChat = -1002;

struct FindCase {
  std::string name;
  MatchRules rules;
  std::string text;
  std::int64_t chat_id;
  std::optional<std::string> keyword;   // absent: no alert
  std::string matched_text = "";
};

void expect_cases(const std::vector<FindCase>& cases) {
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto matcher = KeywordMatcher::build(c.rules);
    std::optional<KeywordMatch> found = matcher->find(c.text, c.chat_id);
    ASSERT_EQ(c.keyword.has_value(), found.has_value()) << (found ? found->keyword : "");
    if (!found) continue;
    EXPECT_EQ(*c.keyword, found->keyword);
    EXPECT_EQ(c.matched_text, found->matched_text);
  }
}

MatchRules keywords(std::vector<std::string> words) {
  MatchRules rules;
  for (std::string& word : words) rules.keywords.push_back({std::move(word), {}, {}});
  return rules;
}

MatchRules with_exclusions(MatchRules rules, std::vector<std::string> exclusions) {
  rules.exclusions = std::move(exclusions);
  return rules;
}

TEST(KeywordMatcher, LiteralsExclusionsAndChats) {
  MatchRules own = keywords({"pix", "erro"});
  own.keywords[0].exclusions = {"estorno"};
  MatchRules limited = keywords({"cupom", "erro"});
  limited.keywords[0].chat_ids = {kChat, -1003};
  const std::vector<FindCase> cases = {
      {"earliest configured wins", keywords({"pix", "erro"}), "deu ERRO antes do Pix", kChat, "pix", "Pix"},
      {"whole words only", keywords({"pix"}), "pixel e apix", kChat, std::nullopt},
      {"no keywords", keywords({}), "pix", kChat, std::nullopt},
      {"exclusion beats a keyword", with_exclusions(keywords({"pix"}), {"anúncio"}), "ANÚNCIO: pix grátis", kChat,
       std::nullopt},
      {"exclusion by the whole-word rule", with_exclusions(keywords({"pix"}), {"anúncio"}), "anúncios de pix", kChat,
       "pix", "pix"},
      {"exclusion beats every keyword", with_exclusions(keywords({"pix", "erro"}), {"bot"}), "erro no pix, bot", kChat,
       std::nullopt},
      {"own exclusion cancels its keyword", own, "pix com estorno", kChat, std::nullopt},
      {"own exclusion lets the next keyword match", own, "estorno do pix deu erro", kChat, "erro", "erro"},
      {"own exclusion absent", own, "pix pago", kChat, "pix", "pix"},
      {"chat-limited keyword in its chat", limited, "cupom novo", kChat, "cupom", "cupom"},
      {"chat-limited keyword in another chat", limited, "cupom novo", kOtherChat, std::nullopt},
      {"another chat falls to the next keyword", limited, "cupom com erro", kOtherChat, "erro", "erro"},
      {"matched text is the message's spelling", keywords({"straße"}), "na STRAẞE hoje", kChat, "straße", "STRAẞE"},
      {"malformed UTF-8 never crashes", keywords({"erro"}), "\xff erro \xfe\xc3", kChat, "erro", "erro"},
      {"malformed keyword matches as U+FFFD", keywords({"\xff"}), "a \xfe b", kChat, "\xff", "\xfe"},
  };
  expect_cases(cases);
}

TEST(KeywordMatcher, Patterns) {
  MatchRules own = keywords({"/iphone ?1[45]/", "celular"});
  own.keywords[0].exclusions = {"capinha"};
  const std::vector<FindCase> cases = {
      {"a pattern names what matched", keywords({"/iphone ?1[45]( pro)?/"}), "Vendo IPHONE 15 Pro novo", kChat,
       "/iphone ?1[45]( pro)?/", "IPHONE 15 Pro"},
      {"a pattern without a match", keywords({"/iphone ?1[45]/"}), "iphone 13", kChat, std::nullopt},
      {"case-insensitive beyond ASCII", keywords({"/promoção/"}), "PROMOÇÃO hoje", kChat, "/promoção/", "PROMOÇÃO"},
      {"a dot is one code point", keywords({"/a.c/"}), "xaçcx", kChat, "/a.c/", "açc"},
      {"the configured order holds across kinds", keywords({"/\\d{3}/", "pix"}), "pix 123", kChat, "/\\d{3}/", "123"},
      {"a literal before a pattern", keywords({"pix", "/\\d{3}/"}), "pix 123", kChat, "pix", "pix"},
      {"own exclusion of a pattern", own, "capinha iphone 14 e celular", kChat, "celular", "celular"},
      {"global exclusion beats a pattern", with_exclusions(keywords({"/\\d+/"}), {"spam"}), "spam 42", kChat,
       std::nullopt},
      {"slashes only inside are literal", keywords({"1/2"}), "meio 1/2 kg", kChat, "1/2", "1/2"},
  };
  expect_cases(cases);
}

TEST(KeywordMatcher, RefusesBadPatternsNamingThem) {
  const std::string too_long = "/" + std::string(kMaxPatternLength + 1, 'a') + "/";
  const std::string longest = "/" + std::string(kMaxPatternLength, 'a') + "/";
  struct Case {
    std::string keyword;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"/iphone (/", "O padrão \u201c/iphone (/\u201d não é uma expressão regular válida."},
      {"/a{2,1}/", "O padrão \u201c/a{2,1}/\u201d não é uma expressão regular válida."},
      {too_long, "O padrão \u201c" + too_long + "\u201d passa de 200 caracteres."},
      {longest, std::nullopt},
      {"/(a)\\1/", "O padrão \u201c/(a)\\1/\u201d não é uma expressão regular válida."},  // no back-references
      {"pix (", std::nullopt},  // a literal is never refused
      {"//", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.notice, keyword_refusal(c.keyword)) << c.keyword;
    MatchRules rules = keywords({"pix", c.keyword});
    if (c.notice) {
      try {
        KeywordMatcher::build(rules);
        ADD_FAILURE() << c.keyword << " built";
      } catch (const std::invalid_argument& error) {
        EXPECT_EQ(*c.notice, error.what());
      }
    } else {
      EXPECT_NO_THROW(KeywordMatcher::build(rules)) << c.keyword;
    }
  }
  EXPECT_TRUE(is_pattern("/a/"));
  EXPECT_FALSE(is_pattern("//"));
  EXPECT_FALSE(is_pattern("/a"));
  EXPECT_FALSE(is_pattern("a/"));
}

}  // namespace
}  // namespace zf::alerts
