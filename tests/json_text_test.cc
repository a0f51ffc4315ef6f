#include "platform/json_text.h"

#include <gtest/gtest.h>

namespace zf {
namespace {

using platform::Style;

struct Case {
  const char* input;  // JSON text, parsed keeping member order
  Style style;
  const char* expected;
};

constexpr Style kCompact{};
constexpr Style kSpaced{.spaced = true};
constexpr Style kAscii{.ascii = true};
constexpr Style kSpacedAscii{.spaced = true, .ascii = true};

TEST(JsonText, WritesTheFixedTextForms) {
  const Case cases[] = {
      // Members stay in insertion order, not sorted.
      {R"({"b":1,"a":[1,"x"]})", kCompact, R"({"b":1,"a":[1,"x"]})"},
      {R"({"b":1,"a":[1,"x"]})", kSpaced, R"({"b": 1, "a": [1, "x"]})"},
      {R"({"d":{},"e":[],"f":{"g":[null,true,1.5,-3]}})", kSpaced,
       R"({"d": {}, "e": [], "f": {"g": [null, true, 1.5, -3]}})"},
      // Non-ASCII as itself, or escaped in lowercase hex, names included.
      {R"({"ação":"ü"})", kSpaced, R"({"ação": "ü"})"},
      {R"({"ação":"ü"})", kSpacedAscii, R"({"a\u00e7\u00e3o": "\u00fc"})"},
      {R"("€")", kAscii, R"("\u20ac")"},
      // Beyond the BMP: a surrogate pair.
      {R"("x😀")", kAscii, R"("x\ud83d\ude00")"},
      {R"("x😀")", kCompact, R"("x😀")"},
      // Control characters, quote and backslash; "/" left alone.
      {R"("a\nb\tc\"d\\e\bf\fg\rh\u0001i\u001f/")", kCompact,
       R"("a\nb\tc\"d\\e\bf\fg\rh\u0001i\u001f/")"},
      // DEL is escaped only in ASCII mode.
      {"\"a\x7f\"", kAscii, R"("a\u007f")"},
      {"\"a\x7f\"", kSpaced, "\"a\x7f\""},
  };
  for (const auto& c : cases) {
    auto value = nlohmann::ordered_json::parse(c.input);
    EXPECT_EQ(c.expected, platform::dump(value, c.style))
        << c.input << " spaced=" << c.style.spaced << " ascii=" << c.style.ascii;
  }
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  nlohmann::ordered_json value = std::string("a\xff" "b");
  EXPECT_EQ("\"a\xef\xbf\xbd" "b\"", platform::dump(value));
  EXPECT_EQ(R"("a\ufffdb")", platform::dump(value, kAscii));
}

// `depth` arrays, or objects under the name "a", around `inner`.
std::string nested(int depth, bool objects, const std::string& inner = "1") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
  out += inner;
  for (int i = 0; i < depth; ++i) out += objects ? '}' : ']';
  return out;
}

TEST(JsonText, ParseRefusesNestingBeyondTheLimit) {
  const int limit = platform::kMaxDepth;
  struct Case {
    std::string text;
    int max_depth;
    bool accepted;
  } cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {R"({"a": [1, 2], "b": {"c": "[[[[{{"}})", 2, true},
      {R"({"a": [1, [2]]})", 2, false},
      {nested(limit, false), limit, true},
      {nested(limit, true), limit, true},
      {nested(limit + 1, false), limit, false},
      {nested(limit + 1, true), limit, false},
      {nested(limit - 1, true, nested(1, false)), limit, true},
      {nested(limit - 1, true, nested(2, false)), limit, false},
      // Deep enough to overflow a stack on its way out if it were accepted.
      {nested(200'000, false), limit, false},
      {nested(200'000, true), limit, false},
      {"[1,", limit, false},
      {"\"a\xff\"", limit, false},
  };
  for (const auto& c : cases) {
    auto value = platform::parse<nlohmann::ordered_json>(c.text, c.max_depth);
    EXPECT_EQ(c.accepted, !value.is_discarded()) << c.text.substr(0, 80) << " limit " << c.max_depth;
    if (c.accepted) {
      EXPECT_EQ(nlohmann::ordered_json::parse(c.text), value) << c.text.substr(0, 80);
    }
  }
  // The limit is the default, member order is kept, and wide text is read.
  EXPECT_FALSE(platform::parse(nested(limit, false)).is_discarded());
  EXPECT_TRUE(platform::parse(nested(limit + 1, false)).is_discarded());
  EXPECT_EQ(R"({"b":1,"a":2})", platform::parse<nlohmann::ordered_json>(std::string(R"({"b":1,"a":2})")).dump());
  EXPECT_EQ("olá", platform::parse(std::u16string(u"[\"olá\"]"))[0]);
}

}  // namespace
}  // namespace zf
