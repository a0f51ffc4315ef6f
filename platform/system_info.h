// What the machine is, beyond which system (platform::current_system()).
#pragma once

#include <string>

namespace zf::platform {

enum class Architecture { kX64, kArm64, kOther };

// The processor architecture this binary was built for.
constexpr Architecture current_architecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return Architecture::kX64;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return Architecture::kArm64;
#else
  return Architecture::kOther;
#endif
}

// The machine's architecture as the system names it ("x86_64", "arm64",
// "amd64"...), lower-cased; empty when the system does not say.
std::string machine_architecture();

}  // namespace zf::platform
