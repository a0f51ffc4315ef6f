// The Windows balloon's fields: cuts, the default title and the sound flag.
#include <gtest/gtest.h>

#include "tray/balloon_fields.h"

namespace zf::tray {
namespace {

std::u16string repeat(std::u16string unit, int times) {
  std::u16string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(WindowsBalloon, CutsTextAndTitleWithinTheirFields) {
  const struct {
    std::string text, title;
    std::u16string info, info_title;
  } cases[] = {
      {std::string(300, 'a'), "BUG detectado", repeat(u"a", 255), u"BUG detectado"},
      {"curto", "", u"curto", u"Zelor Fenwa"},
      {"ação", std::string(70, 't'), u"ação", repeat(u"t", 63)},
      // Characters outside the BMP take two units: the cut stops whole
      // characters short of the field, never in the middle of one.
      {std::string(200, 'x') + [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xF0\x9F\x9A\xA8"; return s; }(),
       "\xF0\x9F\x9A\xA8 " + std::string(70, 'k'), repeat(u"x", 200) + repeat(u"\U0001F6A8", 27),
       u"\U0001F6A8 " + repeat(u"k", 60)},
      {"bad \xFF byte", "t", u"bad \uFFFD byte", u"t"},
      // An encoded surrogate, an overlong zero and a code point past U+10FFFF.
      {"a\xED\xA0\x80" "b\xC0\x80" "c\xF4\x90\x80\x80" "d", "t", u"a\uFFFDb\uFFFDc\uFFFDd", u"t"},
  };
  for (const auto& c : cases) {
    BalloonFields fields = balloon_fields(c.text, c.title, std::nullopt);
    EXPECT_TRUE(fields.info == c.info) << c.text;
    EXPECT_TRUE(fields.info_title == c.info_title) << c.title;
    EXPECT_LT(fields.info.size(), kInfoUnits);
    EXPECT_LT(fields.info_title.size(), kInfoTitleUnits);
  }
}

TEST(WindowsBalloon, SilentUnlessSoundIsOnOrUnset) {
  const std::pair<std::optional<std::string>, unsigned> cases[] = {
      {std::nullopt, 0}, {"1", 0}, {"0", kNoSound}, {"", kNoSound}, {"true", kNoSound}};
  for (const auto& [setting, flags] : cases)
    EXPECT_EQ(flags, balloon_fields("t", "x", setting).info_flags) << setting.value_or("unset");
}

}  // namespace
}  // namespace zf::tray
