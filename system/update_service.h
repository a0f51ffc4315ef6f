// Update checks against the release's feed, the stored last result, the
// daily background check and the automatic installation once per version.
// Callers pass APP_VERSION as `current_version`. Every function may be
// called from any thread of the dashboard process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/platform.h"
#include "platform/time_text.h"
#include "storage/update_store.h"

namespace zf::system {

inline constexpr double UPDATE_CHECK_INTERVAL = 86400;

// An installation refused or failed; the message is meant for the user.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record of one check, fields in their stored order.
using UpdateResult = nlohmann::ordered_json;

// The member as text: a string as itself, another value as JSON, "" when
// missing or null.
std::string result_text(const UpdateResult& result, const char* name);

using storage::UpdatePreferences;
using storage::update_preferences;

// Where update traffic goes and what it trusts. A released build only ever
// uses production_updater(): the feed fixed by the release and the shipped
// CA bundle. Tests construct their own.
struct Updater {
  std::string channel;
  std::string feed_url;
  std::filesystem::path ca_bundle;
  // Installs an "available" result; system::install_update in a released build.
  std::function<std::string(const UpdateResult&)> install;
  // The clock of a check made on demand; the process's Env in a released build.
  platform::Env* env = nullptr;
};
const Updater& production_updater();

// "macos", "windows" or "linux".
std::string operating_system();
std::string operating_system(platform::System system);

// "v2.6.1" -> {2, 6, 1}; anything that is not dotted integers -> {0}.
std::vector<long long> version_parts(std::string_view value);
bool is_newer(std::string_view candidate, std::string_view current);

// The result of a JSON manifest text (or "error" when it is not an
// object), without network or store.
UpdateResult result_from_manifest(std::string_view body, const std::string& current_version,
                                  const std::string& channel, const std::string& checked_at);

// Asks the feed, stores the result and the time of the check, returns the
// result. A failed request gives the "error" kind; other failures (a reset
// while the body streams, the store) are thrown and nothing is stored.
UpdateResult check_for_updates(const std::string& current_version);
UpdateResult check_for_updates(const std::string& current_version, const Updater& updater);

// The stored result adjusted to the running version and channel, or the
// "not_checked" kind. No network.
UpdateResult cached_status(const std::string& current_version);
UpdateResult cached_status(const std::string& current_version, const std::string& channel);

// The daily rule: checks when a preference is set and the last check is
// not within UPDATE_CHECK_INTERVAL before `now` (seconds since the epoch).
// `now` is the only clock read: the check's time and the stored last check
// are `now`.
void scheduled_update_tick(const std::string& current_version, double now);
void scheduled_update_tick(const std::string& current_version, double now, const Updater& updater);
// Checks and, when asked for, starts the installation of a new version once.
void automatic_update_tick(const std::string& current_version);
void automatic_update_tick(const std::string& current_version, const Updater& updater);

// Starts the detached thread "zelor-updates": a scheduled tick at once and
// every `period` of `env`'s clock after, at its wall time, failures
// swallowed.
void start_update_worker(platform::Env& env, const std::string& current_version, const Updater& updater,
                         std::chrono::milliseconds period = std::chrono::seconds(30));

}  // namespace zf::system
