
/*
 * Fixed inputs and expected outputs for keyword matching and parsing, message splitting, message
 * links, delivery state, alert wording and UTF-8 repair. The tests share no state, and the
 * table-driven ones check their rows with EXPECT macros, so one failing row does not hide the
 * next. In the split tests numbered parts go through payloads(), which rebuilds each ending with
 * suffix(), checks it and strips it, leaving the bare text to compare. Lengths and limits there
 * count code points, while keyword spans are byte offsets.
 */
#include "alerts/alert_texts.h"
#include "alerts/keyword_matcher.h"
#include "monitor/alert.h"
#include "platform/unicode_text.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zf::alerts {
namespace {

using platform::code_point_length;
using platform::to_upper;
using platform::valid_utf8;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every character here is ASCII, so its bytes and code points agree. With one-digit numbers it
// takes 13 ("\n\n", "[Parte ", "1/2", "]"), and with "10/10" it takes 15. The expected payload
// lengths below come from these two figures.
std::string suffix(std::size_t i, std::size_t n) {
  return "\n\n[Parte " + std::to_string(i) + "/" + std::to_string(n) + "]";
}

// The parts without their suffixes, checking each suffix and length on the way.
std::vector<std::string> payloads(const std::vector<std::string>& parts, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Parts are numbered from 1, and the total is the real number of parts, so a splitter that
    // estimated the total wrongly fails here.
    std::string expected_suffix = suffix(i + 1, parts.size());
    EXPECT_LE(code_point_length(parts[i]), limit) << "part " << i + 1;
    EXPECT_TRUE(parts[i].ends_with(expected_suffix)) << "part " << i + 1;
    // The checks above do not stop the loop. Should a part be shorter than its suffix, the
    // unsigned count wraps to a huge value and substr keeps the whole part, so the caller's
    // comparison still runs.
    out.push_back(parts[i].substr(0, parts[i].size() - expected_suffix.size()));
  }
  return out;
}

TEST(TextRules, ContainsKeywordAsWholeWordIgnoringCase) {
  struct Case {
    std::string text;
    std::string keyword;
    bool expected;
  };
  // Only the characters just outside an occurrence decide whether it is a whole word: a letter, a
  // number or "_" glues it, while punctuation, blanks and emoji do not. So "+pix" fails in "a+pix"
  // because of the "a", although the keyword itself begins with "+". Blanks inside a keyword must
  // match exactly, which is why two spaces defeat "fim de semana".
  const std::vector<Case> cases = {
      {"Achei um ERRO.", "erro", true},
      {"erro-fatal", "erro", true},
      {"erros", "erro", false},
      {"aterro", "erro", false},
      {"erro_1", "erro", false},
      {"erro2", "erro", false},
      {"erro²", "erro", false},  // No is a number category
      {"aterro, depois erro", "erro", true},  // a glued occurrence does not hide a later one
      {"use c++ hoje", "c++", true},
      {"c++x", "c++", false},
      {"a+pix", "+pix", false},
      {"(+pix)", "+pix", true},
      {"ótimo fim de semana!", "fim de semana", true},
      {"fim  de semana", "fim de semana", false},
      {"🚨erro🚨", "erro", true},
      {"Pagamento NÃO caiu", "não", true},
      {"Pagamento não caiu", "nao", false},  // accents are significant
      {"Pagamento nao caiu", "não", false},
      {"erro\u0301", "erro", true},  // a combining mark is no word character
      {"erro\u0345", "erro", true},  // ... even one that folds to a letter
      {"erroé", "erro", false},
      {"erroȺ", "erro", false},       // folds to a longer sequence
      {"erro\u212a", "erro", false},  // Kelvin sign, folds to a shorter one
      {"plano x hoje", "x", true},
      {"plano xy", "X", false},
      {"Straße", "strasse", false},  // one character never matches two
      {"STRASSE", "straße", false},
      {"STRAẞE", "straße", true},
      {"ΟΔΟΣ", "οδος", true},  // final sigma and capital sigma fold alike
      {"\xff erro \xfe\xc3", "erro", true},
      {"\xff\xfe", "\xff", true},  // ill-formed bytes compare as U+FFFD, and never crash
      {"", "erro", false},
      {"erro", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, contains_keyword(c.text, c.keyword)) << "'" << c.keyword << "' in '" << c.text << "'";
  }
}

TEST(TextRules, KeywordSpansAreTheTextsOwnBytes) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  // Each span is a half-open byte range into the original text. "bugs" at 11 is skipped because
  // the "s" glues it, so the third span is the last "bug", from 17 to 20.
  EXPECT_EQ(keyword_spans("Bug, BUG e bugs; bug", "bug"), (Spans{{0, 3}, {5, 8}, {17, 20}}));
  // Folding shortens the Kelvin sign and "ẞ": the ranges still cover them whole.
  EXPECT_EQ(keyword_spans("\u212a = k", "k"), (Spans{{0, 3}, {6, 7}}));
  // The capital "ẞ" takes three bytes and the keyword's "ß" two, so the span is 8 bytes long for a
  // 7-byte keyword. Its end cannot be found by adding the keyword's size to the start.
  EXPECT_EQ(keyword_spans("na STRAẞE", "straße"), (Spans{{3, 11}}));
  // Overlapping occurrences: the later one begins inside the first.
  EXPECT_EQ(keyword_spans("a a a", "a a"), (Spans{{0, 3}}));
  // Spans may touch: the second starts at 2, where the first ends. The occurrence at 1 is dropped
  // because it begins inside the first, and "+" as a neighbour glues nothing.
  EXPECT_EQ(keyword_spans("++++", "++"), (Spans{{0, 2}, {2, 4}}));
  // An empty keyword gives no spans at all, rather than an empty one at each position.
  EXPECT_TRUE(keyword_spans("texto", "").empty());
}

TEST(TextRules, ParseKeywords) {
  struct Case {
    std::string value;
    std::vector<std::string> expected;
  };
  // Commas, semicolons and line feeds separate. Pieces are trimmed and empty ones dropped, but
  // order, duplicates and blanks within a keyword are kept.
  const std::vector<Case> cases = {
      {";saque,, erro\n\npix;", {"saque", "erro", "pix"}},
      {"", {}},
      {"  \n ; , \t\r\n", {}},
      {" pix \r\n\terro\t", {"pix", "erro"}},
      {"pix,pix", {"pix", "pix"}},
      {"fim de semana; c++", {"fim de semana", "c++"}},
      {"\u00a0pix\u00a0, ação", {"pix", "ação"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, parse_keywords(c.value)) << c.value;
}

// The page lists the setting by its own older rule; where the two splits
// part, each keeps its outcome.
TEST(TextRules, ParseKeywordsPageSplit) {
  struct Case {
    std::string value;
    std::vector<std::string> monitor;
    std::vector<std::string> page;
  };
  // Both splits drop empty pieces and keep duplicates. For the page a line feed is only a blank:
  // trimmed at the ends, as after "z", but kept inside, so "x \r\n y" remains one keyword.
  const std::vector<Case> cases = {
      {"bug; cupom,, promo ", {"bug", "cupom", "promo"}, {"bug", "cupom", "promo"}},
      {"a,a , ;", {"a", "a"}, {"a", "a"}},
      {"", {}, {}},
      {" \t\r\n\f\v;", {}, {}},
      // A line feed separates for the monitor only.
      {"bug\ncupom", {"bug", "cupom"}, {"bug\ncupom"}},
      {" x \r\n y ;z\n", {"x", "y", "z"}, {"x \r\n y", "z"}},
      // Blanks beyond ASCII are trimmed for the monitor only.
      {"\u00a0pix\u00a0, a\u3000", {"pix", "a"}, {"\u00a0pix\u00a0", "a\u3000"}},
      {"\u2003", {}, {"\u2003"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.monitor, parse_keywords(c.value, KeywordSplit::kMonitor)) << c.value;
    EXPECT_EQ(c.page, parse_keywords(c.value, KeywordSplit::kPage)) << c.value;
  }
}

TEST(TextRules, FindKeywordReturnsEarliestConfigured) {
  struct Case {
    std::string text;
    std::string configured;
    std::optional<std::string> expected;
  };
  std::string many;
  // Builds the list k0 to k69; its trailing comma must not add an empty keyword.
  for (int i = 0; i < 70; ++i) many += "k" + std::to_string(i) + ",";
  // "Earliest" means first in the configured list, not in the text: "k69 e k65" gives k65, as it
  // is configured before k69. The result has the configured spelling, so "ERRO" in the text
  // returns "Erro". "pixel" does not match "pix pago", which leaves "pago" as the first hit.
  const std::vector<Case> cases = {
      {"deu erro antes do pix", "pix, erro", "pix"},
      {"Achei um ERRO", "Erro", "Erro"},
      {"pix pago", "pixel, pago, pix", "pago"},
      {"a b c", "d, c, b", "c"},
      {"nada aqui", "pix, erro", std::nullopt},
      {"erro", "", std::nullopt},
      {"erro", " ;,\n ", std::nullopt},
      {"k69 e k65", many, "k65"},
      {"k69 e k65 e k3", many, "k3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, find_keyword(c.text, c.configured)) << c.text;
}

TEST(TextRules, SplitKeepsShortMessagesWhole) {
  // Exactly the default limit of 4000 still fits, so the message comes back as one part with no
  // suffix.
  std::string exact = repeat("a", 4000);
  EXPECT_EQ(std::vector<std::string>{exact}, split_telegram_message(exact));
  EXPECT_EQ(std::vector<std::string>{"0123456789"}, split_telegram_message("0123456789", 10));
  std::string emoji = repeat("😀", 4000);  // 16,000 bytes, 4,000 code points
  EXPECT_EQ(std::vector<std::string>{emoji}, split_telegram_message(emoji));
}

TEST(TextRules, SplitPartLengths) {
  struct Case {
    std::string name;
    std::string message;
    std::size_t limit;
    std::vector<std::string> expected_payloads;
  };
  // Limit 4000 leaves 3987 for text and limit 100 leaves 87, after the 13-character suffix. A cut
  // falls just after the last blank or line feed in that window, which stays with the earlier
  // part; without one the cut is hard. In "blank only at the window start" the first 87 have no
  // blank, then the window opens with one, so that blank becomes a part of its own. In the last
  // case 784 is one more than nine parts of 87 hold, so a tenth is needed and the suffix widens to
  // 15.
  const std::vector<Case> cases = {
      {"hard cut", repeat("a", 4001), 4000, {repeat("a", 3987), repeat("a", 14)}},
      {"hard cut counts code points", repeat("é", 4001), 4000, {repeat("é", 3987), repeat("é", 14)}},
      // The space at position 87 sits exactly at the cut: the earlier one is used.
      {"blank at the cut", repeat("a", 50) + " " + repeat("a", 36) + " " + repeat("b", 30), 100,
       {repeat("a", 50) + " ", repeat("a", 36) + " " + repeat("b", 30)}},
      {"line feed wins when later", repeat("a", 10) + " " + repeat("a", 10) + "\n" + repeat("a", 80), 100,
       {repeat("a", 10) + " " + repeat("a", 10) + "\n", repeat("a", 80)}},
      {"blank only at the window start", repeat("a", 87) + " " + repeat("b", 100), 100,
       {repeat("a", 87), " ", repeat("b", 87), repeat("b", 13)}},
      // Ten parts leave 85 code points each, not 87.
      {"two-digit count", repeat("a", 784), 100,
       {repeat("a", 85), repeat("a", 85), repeat("a", 85), repeat("a", 85), repeat("a", 85), repeat("a", 85),
        repeat("a", 85), repeat("a", 85), repeat("a", 85), repeat("a", 19)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts = split_telegram_message(c.message, c.limit);
    EXPECT_EQ(c.expected_payloads, payloads(parts, c.limit));
  }
}

TEST(TextRules, SplitRejectsLimitsTooSmallToNumber) {
  auto expect_rejected = [](const std::string& message, std::size_t limit) {
    try {
      split_telegram_message(message, limit);
      ADD_FAILURE() << "limit " << limit << " accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ("O limite é pequeno demais para numerar as partes.", error.what());
    }
  };
  // Rejection applies only when numbering is needed: ten characters at limit 10 pass whole in the
  // test above, but eleven do not.
  expect_rejected(repeat("a", 11), 10);
  expect_rejected(repeat("a", 20), 19);
  // So many parts that the suffix alone outgrows the limit.
  expect_rejected(repeat("a", 20000), 20);
  // The smallest limit accepted here: 20 less 13 leaves 7, and 21 characters make three parts.
  // Limit 19, which would leave 6, is refused above.
  EXPECT_EQ(3u, split_telegram_message(repeat("a", 21), 20).size());
}

TEST(TextRules, SplitPartsJoinBackToTheMessage) {
  const std::vector<std::string> pieces = {"pix", "ação", "não", "😀🚨", "erro", "\n", " ", "  ", "\n\n",
                                           repeat("x", 120), "\xff", "coração", "\r\n"};
  // The fixed seed gives the same messages on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string message;
    std::size_t words = 50 + random() % 2000;
    for (std::size_t i = 0; i < words; ++i) message += pieces[random() % pieces.size()];
    for (std::size_t limit : {30u, 57u, 4000u}) {
      SCOPED_TRACE("round " + std::to_string(round) + " limit " + std::to_string(limit));
      std::vector<std::string> parts = split_telegram_message(message, limit);
      // A message that fits carries no suffix, so it must not reach payloads(), which expects one
      // on every part.
      if (code_point_length(message) <= limit) {
        EXPECT_EQ(std::vector<std::string>{message}, parts);
        continue;
      }
      std::string joined;
      for (const std::string& payload : payloads(parts, limit)) {
        // An empty part would not show in the joined text, so it is checked for separately.
        EXPECT_FALSE(payload.empty());
        joined += payload;
      }
      // Byte equality shows that splitting trims no blanks or line feeds and leaves the ill-formed
      // "\xff" as it was.
      EXPECT_EQ(message, joined);
    }
  }
}

TEST(TextRules, MessageLinks) {
  struct Case {
    std::int64_t chat_id;
    std::optional<std::string> username;
    std::optional<std::string> expected;
  };
  // A username wins whatever the chat id, once its leading "@"s are removed; if nothing remains it
  // counts as absent. Otherwise the id must begin with -100, and the digits after it form the
  // link: -1001234567890 gives 1234567890. A bare -100 has no digits left, hence no link.
  const std::vector<Case> cases = {
      {-1001234567890, "@@canal", "https://t.me/canal/42"},
      {-123456, "grupo", "https://t.me/grupo/42"},
      {-1001234567890, std::nullopt, "https://t.me/c/1234567890/42"},
      {-1001234567890, "", "https://t.me/c/1234567890/42"},
      {-123456, std::nullopt, std::nullopt},  // basic group
      {98765, std::nullopt, std::nullopt},    // a person
      {-100, std::nullopt, std::nullopt},
      {-123456, "@@", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> username;
    if (c.username) username = *c.username;
    EXPECT_EQ(c.expected, telegram_message_link(c.chat_id, 42, username)) << c.chat_id;
  }
}

TEST(TextRules, DeliveryStateOfTheRecord) {
  struct Case {
    DeliveryDetails details;
    std::string expected;
  };
  // No channel at all counts as failed. One delivered channel beside a failed one makes the record
  // partial, and a failure may carry its reason after "failed".
  const std::vector<Case> cases = {
      {{}, "failed"},
      {{{"bot", "failed"}, {"desktop", "delivered"}}, "partial"},
      {{{"bot", "delivered"}, {"desktop", "delivered"}, {"saved_messages", "delivered"}}, "delivered"},
      {{{"bot", "failed: TimeoutError"}}, "failed"},
      {{{"bot", "delivered"}, {"saved_messages", "failed: RPCError"}}, "partial"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, monitor::AlertDelivery(c.details).state());
}

TEST(TextRules, AlertText) {
  AlertFields alert{.keyword = "straße",
                    .chat_name = "Vendas SP",
                    .author = "Ana",
                    .message = "linha 1\nlinha 2",
                    .message_link = "https://t.me/vendas/7"};
  EXPECT_EQ(
      "🚨 STRASSE detectado\nGrupo: Vendas SP\nAutor: Ana\n\nlinha 1\nlinha 2\n\n🔗 Abrir mensagem: https://t.me/vendas/7",
      alert_text(alert));
  // The same alert is reused, so only the keyword line and the link line may differ from the text
  // above. Without a link a fixed sentence takes its place.
  alert.keyword = "pix";
  alert.message_link.reset();
  EXPECT_EQ(
      "🚨 PIX detectado\nGrupo: Vendas SP\nAutor: Ana\n\nlinha 1\nlinha 2\n\n"
      "Link direto indisponível para este tipo de grupo.",
      alert_text(alert));
}

TEST(TextRules, DesktopNotification) {
  EXPECT_EQ("AÇÃO detectado", notification_title("ação"));
  // The limit of 180 applies to the message alone, not to the author's prefix, and counts code
  // points: 180 "é" are 360 bytes.
  EXPECT_EQ("Ana: " + repeat("é", 180), notification_body("Ana", repeat("é", 200)));
  EXPECT_EQ("Ana: curta", notification_body("Ana", "curta"));
}

TEST(TextRules, CodePointsAndUpperCase) {
  EXPECT_EQ(3u, code_point_length("aé😀"));
  EXPECT_EQ(2u, code_point_length("\xff\xfe"));
  EXPECT_EQ(0u, code_point_length(""));
  // Upper case may lengthen text, "ß" becoming "SS", although keyword matching never equates the
  // two. Final and ordinary sigma share one capital.
  EXPECT_EQ("STRASSE ΟΔΟΣ AÇÃO", to_upper("straße οδος ação"));
}

// One U+FFFD for each maximal ill-formed subsequence; well-formed text,
// U+FFFD itself, noncharacters and the highest code point included, stays as it is.
TEST(ValidUtf8, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // "\xE2\x82" is a valid beginning, so it is replaced as one unit. In "\xED\xA0\x80" the second
  // byte may not follow the first, so each byte is replaced alone, giving three. The literal
  // before "b" is split because a hex escape would take "b" as another digit, and the string with
  // a NUL needs its length given, or it would end at "a".
  const std::pair<std::string, std::string> cases[] = {
      {"ação 😀 \xEF\xBF\xBE \xF4\x8F\xBF\xBF", "ação 😀 \xEF\xBF\xBE \xF4\x8F\xBF\xBF"},
      {"a\xFF\xFE" "b", "a" + r + r + "b"},
      {"x" + r + "y", "x" + r + "y"},
      {"\xE2\x82" "x", r + "x"},  // cut short
      {"\xF0\x9F\x98", r},  // cut short at the end
      {"\xC0\xAF", r + r},  // overlong
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\xBF", r + r},  // continuation bytes alone
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expected, valid_utf8(input)) << input;
}

}  // namespace
}  // namespace zf::alerts
