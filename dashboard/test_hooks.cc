/*
 * Reads the test overrides from the process environment through one gate, hook(), and shapes each
 * value for its use; an empty optional means there is no override.
 */
#include "dashboard/test_hooks.h"

#include "dashboard/process_env.h"
#include "platform/paths.h"

namespace zf::dashboard {

namespace {

std::optional<std::string> hook(const char* name) {
#ifdef ZELOR_TEST_HOOKS
  if (platform::frozen()) return std::nullopt;
  auto value = process_env().get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
#else
  (void)name;
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::vector<std::string>> monitor_command() {
  auto program = hook("ZELOR_TEST_MONITOR_COMMAND");
  if (!program) return std::nullopt;
  return std::vector<std::string>{*program};
}

std::optional<std::pair<std::string, int>> probe_target() {
  auto address = hook("ZELOR_TEST_PROBE_ADDRESS");
  if (!address) return std::nullopt;
  // Splits at the last colon, so a host that contains colons stays whole: "::1:8080" gives "::1"
  // and 8080.
  auto colon = address->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  // stoi throws when no number follows the colon or it does not fit an int; that counts as no
  // override.
  try {
    return std::make_pair(address->substr(0, colon), std::stoi(address->substr(colon + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> update_feed_url() { return hook("ZELOR_TEST_UPDATE_FEED"); }

}  // namespace zf::dashboard
