/*
 * Lower-cases the machine field that uname() fills in, or gives empty text when the call fails.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

#include "platform/text.h"

namespace zf::platform {

std::string machine_architecture() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return ascii_lower(name.machine);
}

}  // namespace zf::platform
