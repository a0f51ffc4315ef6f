// Which release runs: version and update channel from the release file of
// a packaged build, fixed for the life of the process; the feed follows the
// channel and nothing at run time can change it.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zf::platform {

inline constexpr std::string_view DEFAULT_VERSION = "2.6.0";

struct Feed {
  std::string_view channel;
  std::string_view url;
};
// The fixed channel table, "stable" and "test", each with its HTTPS feed.
extern const std::array<Feed, 2> FEEDS;

// Reads and checks the release identity; throws std::runtime_error
// "Invalid installed release metadata" on a bad or missing file.
nlohmann::ordered_json installed_release();

// The release identity, read by installed_release() on first use and fixed
// for the process; a call throws while installed_release() does.
const nlohmann::ordered_json& release();
const std::string& app_version();
const std::string& update_channel();
// The feed address of update_channel() in FEEDS.
const std::string& update_url();

// Three runs of ASCII digits separated by dots, nothing else ("2.6.0").
bool is_version_text(std::string_view text);
// The feed address of `channel`; empty when it is not a channel of FEEDS.
std::string_view feed_url(std::string_view channel);
// installed_release() with the packaged/development facts given: packaged
// reads and checks resource_dir/"release.json"; development reads nothing.
nlohmann::ordered_json read_release(bool frozen, const std::filesystem::path& resource_dir);

// Build time: ZELOR_BUILD_VERSION or DEFAULT_VERSION; "Invalid build version".
std::string build_version();
// Build time: writes build_dir/release.json; "Invalid release channel".
std::filesystem::path write_build_config(const std::filesystem::path& build_dir);

}  // namespace zf::platform
