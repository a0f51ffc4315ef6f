/*
 * Sets TZ, then calls tzset so the C runtime rereads it.
 */
#include "tests/local_time_zone.h"

#include <time.h>

#include "platform/platform.h"

namespace zf::testing {

void use_local_time_zone(const char* zone) {
  platform::set_env("TZ", zone);
  tzset();
}

}  // namespace zf::testing
