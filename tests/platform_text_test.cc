/*
 * Pins down the exact results of the text and time helpers, mostly as tables of input and expected
 * value in which nullopt means the input is refused. The time tests cover the writers first and
 * then the parser, and finish by sending writer output back through the parser.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/text.h"
#include "platform/time_text.h"

namespace zf::platform {
namespace {

TEST(PlatformText, WholeNumbersAsPythonReadsThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"12", 12},
      {" 12 \n", 12},
      {"+7", 7},
      {"-7", -7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"0x10", std::nullopt},
  };
  // The smallest 64-bit value is read, while one past the largest is refused rather than wrapped
  // or clamped.
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

TEST(PlatformText, TrimEncodeLowerHex) {
  EXPECT_EQ(trim(" \t a b \r\n\f\v"), "a b");
  EXPECT_EQ(trim(" \t\n"), "");
  // A given set replaces the default one: the newline is not in it, so trimming stops there.
  EXPECT_EQ(trim(" a\n", " \t\r"), "a\n");
  // Escaping works on UTF-8 bytes, so ç becomes two escapes, C3 and A7.
  EXPECT_EQ(percent_encode("a b/ç~"), "a%20b%2F%C3%A7~");
  EXPECT_EQ(percent_encode("a b/", "/", SpaceAs::kPlus), "a+b/");
  EXPECT_EQ(form_encode({{"chat id", "-1"}, {"text", "a&b=c+d"}}), "chat+id=-1&text=a%26b%3Dc%2Bd");
  EXPECT_EQ(ascii_lower("AbC-É"), "abc-É");
  // The length is given because the leading zero byte would otherwise end the string at once.
  EXPECT_EQ(hex(std::string("\x00\x7f\xff", 3)), "007fff");
}

TEST(PlatformTime, WritersKeepTheirForms) {
  using namespace std::chrono;
  const WallTime at = system_clock::time_point(seconds(1767261600)) + microseconds(500000);
  EXPECT_EQ(iso_utc(std::int64_t{0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_utc(at), "2026-01-01T10:00:00.500000+00:00");
  EXPECT_EQ(iso_utc(at, Fraction::kNone), "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(iso_utc(system_clock::time_point(seconds(1767261600)), Fraction::kMicros),
            "2026-01-01T10:00:00.000000+00:00");
  // The fraction rounds to 1000000 microseconds, which must carry into the next second, not print
  // as seven digits.
  EXPECT_EQ(iso_utc(1767261600.9999996), "2026-01-01T10:00:01+00:00");
  // Times before 1970 round down to the earlier second, leaving a positive fraction of 999999.
  EXPECT_EQ(iso_utc(system_clock::time_point(microseconds(-1))), "1969-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(sql_utc(at), "2026-01-01 10:00:00");
}

TEST(PlatformTime, ParserAcceptsWhatEitherReaderAccepted) {
  const double base = 1767261600;  // 2026-01-01T10:00:00Z
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2026-01-01T10:00:00+00:00", base},
      {" 2026-01-01 10:00:00Z ", base},
      {"2026-01-01T10:00:00.25", base + 0.25},
      {"2026-01-01T10:00:00,5z", base + 0.5},
      {"2026-01-01T10:00", base},
      {"2026-01-01T10", base},
      {"2026-01-01", base - 10 * 3600},
      {"2026-01-01T13:00:00+03", base},
      {"2026-01-01T07:00:00-0300", base},
      {"2026-01-01T10:00:30+00:00:30", base},
      {"2026-01-01T10:00:30+00:00:30.5", base},
      {"2024-02-29", 1709164800},
      {"2026-02-29", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-01-01T24:00", std::nullopt},
      {"2026-01-01T10:00:00+24:00", std::nullopt},
      {"2026-01-01T10:00:00.", std::nullopt},
      {"2026-01-01X10", std::nullopt},
      {"2026-01-01T10:00:00 garbage", std::nullopt},
      {"26-01-01", std::nullopt},
      {"", std::nullopt},
  };
  // Offsets are subtracted: 13:00 at +03 and 07:00 at -0300 are both 10:00 UTC. A time without an
  // offset counts as UTC, and a fraction in the offset's seconds is dropped.
  for (const auto& c : cases) EXPECT_EQ(parse_iso_time(c.text), c.seconds) << c.text;
  // These fractions are exact both in binary and in six decimals, so the round trip can be
  // compared without a tolerance.
  for (double t : {0.0, base, base + 0.125, 4102444800.5})
    EXPECT_EQ(parse_iso_time(iso_utc(t)), t) << t;
}

}  // namespace
}  // namespace zf::platform
