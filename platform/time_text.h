// Dates as text, written and read in one place. Stored dates are ISO 8601 in
// UTC ("2026-01-02T03:04:05+00:00"); SQLite's own date functions compare the
// "YYYY-MM-DD HH:MM:SS" form; the user sees local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zf::platform {

using WallTime = std::chrono::system_clock::time_point;

enum class Fraction {
  kNone,          // whole seconds, the fraction dropped
  kWhenNonZero,   // ".ffffff" only when there is one
  kMicros,        // always ".ffffff"
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string iso_utc(WallTime time, Fraction fraction = Fraction::kWhenNonZero);
// Seconds since the epoch; the fraction rounded to microseconds.
std::string iso_utc(double seconds, Fraction fraction = Fraction::kWhenNonZero);
std::string iso_utc(std::int64_t seconds);

// "YYYY-MM-DD HH:MM:SS" in UTC, as SQLite's datetime() writes.
std::string sql_utc(WallTime time);

// Seconds since the epoch of an ISO 8601 date: "YYYY-MM-DD", optionally
// followed by "T" or " " and "HH:MM", optional ":SS" with a fraction ("." or
// ","), then "Z", "+HH", "+HHMM", "+HH:MM" or "+HH:MM:SS" (and "-"). Blanks
// around are ignored. Absent for anything else, and for dates that do not
// exist (31 February, 29 February of a common year).
std::optional<double> parse_iso_time(std::string_view text);

// strftime() of the local time.
std::string local_text(WallTime time, const char* format);
std::string local_text(std::time_t seconds, const char* format);

// The calendar parts of `seconds` in UTC and in local time, and back from
// UTC parts; the per-system answers behind the functions above.
std::tm utc_parts(std::time_t seconds);
std::tm local_parts(std::time_t seconds);
std::time_t from_utc_parts(std::tm parts);

}  // namespace zf::platform
