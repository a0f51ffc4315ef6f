// Overrides for black-box tests of a development build: the monitor's
// command line, the connectivity probe's address and the update feed. They exist
// only when built with ZELOR_TEST_HOOKS and are ignored by a packaged build,
// so no user setting of an installed copy can reach them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zf::dashboard {

// ZELOR_TEST_MONITOR_COMMAND: a program run instead of the monitor role.
std::optional<std::vector<std::string>> monitor_command();
// ZELOR_TEST_PROBE_ADDRESS: "host:port" probed instead of the Bot API host.
std::optional<std::pair<std::string, int>> probe_target();
// ZELOR_TEST_UPDATE_FEED: the update feed address asked instead of the
// release's, so that a test never reaches the real feed.
std::optional<std::string> update_feed_url();

}  // namespace zf::dashboard
