/*
 * Exercises the keyword matcher from the rules it is built with to the match it reports. Small
 * helpers assemble a rule set, tables pair it with a message and a chat, and a shared loop builds
 * a matcher, searches and compares both the configured keyword and the message's own spelling.
 * Refused patterns are checked twice, through the standalone check and through the exception
 * thrown on building. A randomised test compares the matcher with a plain reading of the same
 * rules, which pins down the precedence of exclusions, chats and configured order.
 */
#include "alerts/keyword_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zf::alerts {
namespace {

constexpr std::int64_t kChat = -1001;
constexpr std::int64_t kOtherChat = -1002;

// Rows are filled by position, so the member order matters. `keyword` is the configured spelling,
// while `matched_text` is cut from the message, as with "pix" found as "Pix"; rows that expect no
// alert stop at `std::nullopt` and leave it empty.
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
    // Once this passes, both sides are present or both absent, so the dereferences below are
    // sound. A failure returns from this helper and skips the remaining rows of the table, whereas
    // the EXPECT lines let them run.
    ASSERT_EQ(c.keyword.has_value(), found.has_value()) << (found ? found->keyword : "");
    if (!found) continue;
    EXPECT_EQ(*c.keyword, found->keyword);
    EXPECT_EQ(c.matched_text, found->matched_text);
  }
}

// Each rule starts without exclusions or chat ids of its own, and an empty chat list means the
// keyword applies in every chat. Tests that need either set it on the returned rules.
MatchRules keywords(std::vector<std::string> words) {
  MatchRules rules;
  for (std::string& word : words) rules.keywords.push_back({std::move(word), {}, {}});
  return rules;
}

// Sets the exclusions that silence the whole message, unlike those inside a keyword's rule, which
// cancel just that keyword. Rules are taken and returned by value, so the helpers can be nested.
MatchRules with_exclusions(MatchRules rules, std::vector<std::string> exclusions) {
  rules.exclusions = std::move(exclusions);
  return rules;
}

TEST(KeywordMatcher, LiteralsExclusionsAndChats) {
  MatchRules own = keywords({"pix", "erro"});
  // With this rule "estorno do pix deu erro" contains "pix", but "estorno" cancels it and the
  // search goes on to "erro". In "pix com estorno" no other keyword is left, so there is no alert.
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

MatchRules ignoring_accents(MatchRules rules) {
  rules.ignore_accents = true;
  return rules;
}

TEST(KeywordMatcher, Accents) {
  const std::vector<FindCase> cases = {
      {"off: an accent is significant", keywords({"promocao"}), "promoção hoje", kChat, std::nullopt},
      {"off: the other way too", keywords({"promoção"}), "promocao hoje", kChat, std::nullopt},
      {"off: the same accents match", keywords({"promoção"}), "PROMOÇÃO hoje", kChat, "promoção", "PROMOÇÃO"},
      {"on: plain keyword, accented text", ignoring_accents(keywords({"promocao"})), "a promoção!", kChat, "promocao",
       "promoção"},
      {"on: in upper case", ignoring_accents(keywords({"promocao"})), "PROMOÇÃO", kChat, "promocao", "PROMOÇÃO"},
      {"on: accented keyword, plain text", ignoring_accents(keywords({"promoção"})), "promocao hoje", kChat, "promoção",
       "promocao"},
      {"on: decomposed text, marks and all", ignoring_accents(keywords({"promoção"})), "x promoc\u0327a\u0303o\u0301 y",
       kChat, "promoção", "promoc\u0327a\u0303o\u0301"},
      {"on: whole words still", ignoring_accents(keywords({"acao"})), "transações", kChat, std::nullopt},
      {"on: a mark between letters joins them", ignoring_accents(keywords({"erro"})), "erro\u0301s", kChat,
       std::nullopt},
      {"off: a mark between letters parts them", keywords({"erro"}), "erro\u0301s", kChat, "erro", "erro"},
      {"on: exclusions too", ignoring_accents(with_exclusions(keywords({"pix"}), {"anuncio"})), "Anúncio: pix", kChat,
       std::nullopt},
      {"on: the sharp s stays itself", ignoring_accents(keywords({"strasse"})), "Straße", kChat, std::nullopt},
      {"on: Hangul by its jamo", ignoring_accents(keywords({"\u1112\u1161\u11ab"})), "안녕 한 국", kChat,
       "\u1112\u1161\u11ab", "한"},
      {"on: a pattern", ignoring_accents(keywords({"/promo[cç][aã]o/"})), "PROMOÇÃO já", kChat, "/promo[cç][aã]o/",
       "PROMOÇÃO"},
      {"on: a pattern written with accents", ignoring_accents(keywords({"/ação \\d+/"})), "acao 12", kChat,
       "/ação \\d+/", "acao 12"},
      {"on: malformed UTF-8", ignoring_accents(keywords({"nao"})), "\xc3 NÃO \xff", kChat, "nao", "NÃO"},
  };
  expect_cases(cases);
}

// A keyword between slashes is a pattern and, unlike a literal, may match inside a word: "/a.c/"
// finds "açc" in "xaçcx". Configured order still decides between the kinds, so in "pix 123" a
// digit pattern listed first wins although "pix" stands earlier in the text.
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
      {"a chat-limited pattern elsewhere", [] {
         // Built in a lambda called on the spot because `keywords` leaves the chat list empty. The
         // search passes `kChat`, so a rule limited to `kOtherChat` must stay silent even though
         // the digits match.
         MatchRules rules = keywords({"/\\d{3}/"});
         rules.keywords[0].chat_ids = {kOtherChat};
         return rules;
       }(), "123", kChat, std::nullopt},
      {"malformed UTF-8 reads as U+FFFD", keywords({"/a.b/"}), "x a\xff" "b", kChat, "/a.b/", "a\xff" "b"},
      {"after malformed UTF-8, the message's own bytes", keywords({"/b+/"}), "\xe2\x82 bbb", kChat, "/b+/", "bbb"},
  };
  expect_cases(cases);
}

TEST(KeywordMatcher, RefusesBadPatternsNamingThem) {
  // The two lengths straddle the limit: one character over is refused, exactly the limit is
  // accepted. The enclosing slashes don't count towards it.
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
      {"/x*/", "O padrão \u201c/x*/\u201d aceita um texto vazio e alertaria em toda mensagem."},
      // Nothing but a mark is left of it once accents are ignored.
      {"/[\u0301]/", "O padrão \u201c/[\u0301]/\u201d não é uma expressão regular válida."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.notice, keyword_refusal(c.keyword)) << c.keyword;
    // What the check refuses, building refuses too, with accents ignored
    // or not (at least one way), and with the same notice.
    std::optional<std::string> thrown;
    for (bool accents : {false, true}) {
      // A valid keyword goes first, so building has to reach the second entry to refuse it.
      MatchRules rules = keywords({"pix", c.keyword});
      rules.ignore_accents = accents;
      try {
        KeywordMatcher::build(rules);
      } catch (const std::invalid_argument& error) {
        // `thrown` isn't reset between the two passes, so a refusal in either one survives to the
        // comparison. Any other exception type escapes the handler and fails the test.
        thrown = error.what();
      }
    }
    EXPECT_EQ(c.notice, thrown) << c.keyword;
  }
  // A pattern needs both slashes and something between them, which is why "//" is accepted as a
  // literal in the table above.
  EXPECT_TRUE(is_pattern("/a/"));
  EXPECT_FALSE(is_pattern("//"));
  EXPECT_FALSE(is_pattern("/a"));
  EXPECT_FALSE(is_pattern("a/"));
}

// The matcher against the rules read plainly (each keyword in turn through
// keyword_spans and contains_keyword) on generated messages and rules.
TEST(KeywordMatcher, AgreesWithTheRulesReadOneByOne) {
  // Chosen to collide: words that are prefixes of others, pairs equal only after case folding ("ſ"
  // and "s", the Kelvin sign and "k"), words edged with punctuation, and a malformed byte. None is
  // written as a pattern, so the plain reading below needs literals only.
  const std::vector<std::string> words = {"pix", "PIX", "erro", "erros", "c++", "+pix", "fim de semana", "ação",
                                          "AÇÃO", "#oferta", "🚨", "straße", "STRAẞE", "ſ", "s", "\u212a", "k",
                                          "ͅ", "ι", "x1", "_", "a-b", "\xff", "São"};
  // The empty string and "é" run words together, so "erro" followed directly by "s" becomes
  // "erros"; spaces keep them apart.
  const std::vector<std::string> glue = {" ", "  ", "-", "_", "", "\n", "é", "😀", "\xfe", ", "};
  // The fixed seed lets a failing round be repeated. Adding a word or another draw shifts all the
  // rounds after it.
  std::mt19937 random(5);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  for (int round = 0; round < 3000; ++round) {
    MatchRules rules;
    for (std::size_t n = 1 + random() % 6; n > 0; --n) {
      KeywordRule rule{pick(words), {}, {}};
      if (random() % 4 == 0) rule.exclusions.push_back(pick(words));
      // At most one chat id is set, which is what lets the loop below look at the first element
      // alone.
      if (random() % 4 == 0) rule.chat_ids = {random() % 2 == 0 ? kChat : kOtherChat};
      rules.keywords.push_back(std::move(rule));
    }
    if (random() % 3 == 0) rules.exclusions.push_back(pick(words));
    std::string text;
    // Between none and seven pieces, so empty messages are tried too.
    for (std::size_t n = random() % 8; n > 0; --n) text += pick(words) + pick(glue);

    std::optional<KeywordMatch> expected;
    const bool excluded = std::any_of(rules.exclusions.begin(), rules.exclusions.end(),
                                      [&](const std::string& word) { return contains_keyword(text, word); });
    for (const KeywordRule& rule : rules.keywords) {
      if (excluded) break;
      if (!rule.chat_ids.empty() && rule.chat_ids[0] != kChat) continue;
      const auto spans = keyword_spans(text, rule.keyword);
      if (spans.empty()) continue;
      // An excluded keyword is skipped rather than ending the search, since a later one may still
      // match.
      if (std::any_of(rule.exclusions.begin(), rule.exclusions.end(),
                      [&](const std::string& word) { return contains_keyword(text, word); })) {
        continue;
      }
      // Spans are byte offsets with an exclusive end: 4 and 7 in "deu pix" give the three bytes
      // "pix".
      expected = KeywordMatch{rule.keyword, text.substr(spans[0].first, spans[0].second - spans[0].first)};
      break;
    }
    const auto found = KeywordMatcher::build(rules)->find(text, kChat);
    ASSERT_EQ(expected.has_value(), found.has_value()) << "'" << text << "'";
    if (!expected) continue;
    ASSERT_EQ(expected->keyword, found->keyword) << "'" << text << "'";
    ASSERT_EQ(expected->matched_text, found->matched_text) << "'" << text << "'";
  }
}

// The lowest configured position wins over the place in the text: "k3" comes last in the message
// yet beats "k1200" and "K900". "k1499" is both keyword and exclusion, and the exclusion prevails.
// "k1500" merely begins with keywords such as "k150", so the whole-word rule rejects it.
TEST(KeywordMatcher, ManyKeywordsKeepTheirOrder) {
  MatchRules rules;
  for (int i = 0; i < 1500; ++i) rules.keywords.push_back({"k" + std::to_string(i), {}, {}});
  rules.exclusions = {"k1499"};
  const auto matcher = KeywordMatcher::build(rules);
  EXPECT_EQ("k3", matcher->find("k1200 K900 k3", kChat)->keyword);
  EXPECT_EQ("k900", matcher->find("k1200 K900", kChat)->keyword);
  EXPECT_FALSE(matcher->find("k3 k1499", kChat));
  EXPECT_FALSE(matcher->find("k1500 k", kChat));
}

// The setting is a comma-separated list, and the space after the comma is not part of the keyword.
// Slashes have no special meaning here, so "/x/" is found only where the message contains the
// slashes as well.
TEST(KeywordMatcher, FindKeywordReadsTheSettingAsLiterals) {
  EXPECT_EQ("/x/", find_keyword("a /x/ b", "pix, /x/"));
  EXPECT_EQ(std::nullopt, find_keyword("a x b", "/x/"));
  EXPECT_EQ("/(/", find_keyword("/(/", "/(/"));  // no pattern, so nothing to refuse
  // The kept matcher follows the setting.
  EXPECT_EQ("pix", find_keyword("pix", "pix"));
  // Same text as the call before but another setting; a matcher kept without comparing the setting
  // would still answer "pix".
  EXPECT_EQ(std::nullopt, find_keyword("pix", "erro"));
}

}  // namespace
}  // namespace zf::alerts
