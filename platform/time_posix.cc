/*
 * Wraps the C library's reentrant calendar calls, which fill a local tm instead of one shared
 * between threads.
 */
#include "platform/time_text.h"

namespace zf::platform {

std::tm utc_parts(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::tm local_parts(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

std::time_t from_utc_parts(std::tm parts) { return timegm(&parts); }

}  // namespace zf::platform
