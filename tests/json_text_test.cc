#include "storage/json_text.h"

#include <gtest/gtest.h>

namespace zf {
namespace {

using json_text::Style;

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
    EXPECT_EQ(c.expected, json_text::dump(value, c.style))
        << c.input << " spaced=" << c.style.spaced << " ascii=" << c.style.ascii;
  }
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  nlohmann::ordered_json value = std::string("a\xff" "b");
  EXPECT_EQ("\"a\xef\xbf\xbd" "b\"", json_text::dump(value));
  EXPECT_EQ(R"("a\ufffdb")", json_text::dump(value, kAscii));
}

}  // namespace
}  // namespace zf
