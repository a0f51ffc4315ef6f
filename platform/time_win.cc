#include "platform/time_text.h"

#include <chrono>

namespace zf::platform {

using namespace std::chrono;

// The C runtime's gmtime_s and _mkgmtime refuse times before 1970, which
// glibc's do not; the calendar of <chrono> covers every time_t.
std::tm utc_parts(std::time_t seconds) {
  sys_seconds time{std::chrono::seconds(seconds)};
  sys_days day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  std::tm parts{};
  parts.tm_year = static_cast<int>(date.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  parts.tm_hour = static_cast<int>(clock.hours().count());
  parts.tm_min = static_cast<int>(clock.minutes().count());
  parts.tm_sec = static_cast<int>(clock.seconds().count());
  parts.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  parts.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return parts;
}

std::tm local_parts(std::time_t seconds) {
  std::tm parts{};
  localtime_s(&parts, &seconds);
  return parts;
}

// Out-of-range fields carry over, as timegm's do.
std::time_t from_utc_parts(std::tm parts) {
  year_month month = year{parts.tm_year + 1900} / January + months{parts.tm_mon};
  sys_seconds time = sys_days{month / 1} + days{parts.tm_mday - 1} + hours{parts.tm_hour} + minutes{parts.tm_min} +
                     std::chrono::seconds{parts.tm_sec};
  return static_cast<std::time_t>(time.time_since_epoch().count());
}

}  // namespace zf::platform
