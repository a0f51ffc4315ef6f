/*
 * Converts between epoch seconds and date text, leaving the calendar arithmetic to utc_parts(),
 * local_parts() and from_utc_parts(). The iso_utc() overloads that take a fraction split the time
 * into seconds rounded down and 0 to 999999 microseconds, and with_fraction() puts the digits into
 * the whole-second text. parse_iso_time() goes the other way, with one position that moves forward
 * and must finish exactly at the end of the text.
 */
#include "platform/time_text.h"

#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace zf::platform {

namespace {

// Reads exactly `count` digits from `at`; false when the text ends sooner or another character
// stands among them. After false, `value` may hold part of a number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

std::string with_fraction(std::int64_t whole, long micros, Fraction fraction) {
  std::string text = iso_utc(whole);
  if (fraction == Fraction::kNone || (fraction == Fraction::kWhenNonZero && micros == 0)) return text;
  char digits[32];
  std::snprintf(digits, sizeof digits, ".%06ld", micros);
  // With a four-digit year the date and time take 19 characters, so the fraction lands between the
  // seconds and "+00:00".
  return text.insert(19, digits);
}

}  // namespace

std::string iso_utc(std::int64_t seconds) {
  std::tm tm = utc_parts(static_cast<std::time_t>(seconds));
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string iso_utc(double seconds, Fraction fraction) {
  double whole = std::floor(seconds);
  auto micros = static_cast<long>(std::llround((seconds - whole) * 1e6));
  // Rounding can reach a full second: 1.9999997 leaves 999999.7 microseconds, which round to
  // 1000000 and would print seven digits. It becomes 2 seconds and 0 microseconds.
  if (micros >= 1000000) {
    whole += 1;
    micros = 0;
  }
  return with_fraction(static_cast<std::int64_t>(whole), micros, fraction);
}

std::string iso_utc(WallTime time, Fraction fraction) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1000000;
  auto part = micros % 1000000;
  // Integer division truncates toward zero, so times before 1970 leave a negative remainder:
  // -1500000 microseconds split into -1 and -500000, corrected here to -2 and 500000.
  if (part < 0) {
    part += 1000000;
    seconds -= 1;
  }
  return with_fraction(seconds, static_cast<long>(part), fraction);
}

std::string sql_utc(WallTime time) {
  std::tm tm = utc_parts(std::chrono::system_clock::to_time_t(time));
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

std::optional<double> parse_iso_time(std::string_view raw) {
  std::string owned = trim(raw);
  std::string_view text = owned;
  int year, month, day, hour = 0, minute = 0, second = 0;
  // The size test comes before text[4] and text[7] are read, so short text is refused without
  // reading past its end.
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    return std::nullopt;
  std::size_t at = 10;
  double fraction = 0;
  // Stays 0 when the text gives no offset: such a time is read as UTC, and a date alone as
  // midnight UTC.
  int offset = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    if (!digits(text, at + 1, 2, hour)) return std::nullopt;
    at += 3;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, minute)) return std::nullopt;
      at += 3;
      if (at < text.size() && text[at] == ':') {
        if (!digits(text, at + 1, 2, second)) return std::nullopt;
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
          std::size_t start = ++at;
          // A digit weighs a tenth of the one before it, so the number of digits is free: ".25"
          // adds 0.2 and then 0.05.
          double scale = 0.1;
          while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
          }
          if (at == start) return std::nullopt;
        }
      }
    }
    if (at < text.size()) {
      if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
      } else if (text[at] == '+' || text[at] == '-') {
        int sign = text[at] == '-' ? -1 : 1, oh, om = 0, os = 0;
        if (!digits(text, at + 1, 2, oh)) return std::nullopt;
        at += 3;
        // This colon is optional, so "+0330" and "+03:30" read the same; "+03" ends here and
        // leaves the minutes at 0.
        if (at < text.size() && text[at] == ':') ++at;
        if (at < text.size()) {
          if (!digits(text, at, 2, om)) return std::nullopt;
          at += 2;
          if (at < text.size() && text[at] == ':') {
            if (!digits(text, at + 1, 2, os)) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
              std::size_t start = ++at;
              while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
              if (at == start) return std::nullopt;
            }
          }
        }
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60 + os);
      } else {
        return std::nullopt;
      }
    }
    if (at != text.size()) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = from_utc_parts(tm);
  // from_utc_parts() carries surplus days into the next month: 30 February 2023 comes back as 2
  // March, so the day no longer matches.
  if (utc_parts(t).tm_mday != day) return std::nullopt;  // 31 February and the like
  // The offset says how far the written time is ahead of UTC, so it is subtracted: 12:00+03:00 is
  // 09:00 UTC, and 12:00-03:00 is 15:00 UTC.
  return static_cast<double>(t) - offset + fraction;
}

std::string local_text(std::time_t seconds, const char* format) {
  std::tm tm = local_parts(seconds);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::string local_text(WallTime time, const char* format) {
  return local_text(std::chrono::system_clock::to_time_t(time), format);
}

}  // namespace zf::platform
