#include "tests/local_time_zone.h"

#include <stdlib.h>
#include <time.h>

#include "platform/platform.h"

namespace zf::testing {

// The C runtime reads TZ from its own copy of the environment, which
// SetEnvironmentVariableW does not reach; children read the process's.
void use_local_time_zone(const char* zone) {
  platform::set_env("TZ", zone);
  _putenv_s("TZ", zone);
  _tzset();
}

}  // namespace zf::testing
