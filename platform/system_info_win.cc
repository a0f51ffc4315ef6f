#include "platform/system_info.h"

#include "platform/platform.h"
#include "platform/text.h"

namespace zf::platform {

// The variable Windows sets for every process: "AMD64", "ARM64", "x86".
std::string machine_architecture() { return ascii_lower(get_env("PROCESSOR_ARCHITECTURE").value_or("")); }

}  // namespace zf::platform
