// The release identity is decided when the application is built: the build
// writes release.json from ZELOR_BUILD_VERSION / ZELOR_BUILD_CHANNEL, the
// installed copy reads it once per process. Nothing read at run time picks
// the feed, so the origin of update downloads cannot be redirected.
#include "platform/release.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/json_text.h"
#include "platform/platform.h"

namespace zf::platform {

namespace fs = std::filesystem;

const std::array<Feed, 2> FEEDS = {{
    {"stable", "https://updates.zelorfenwa.com.br/api/updates/latest"},
    {"test", "https://updates-test.zelorfenwa.com.br/api/updates/latest"},
}};

namespace {

constexpr const char* kInvalidRelease = "Invalid installed release metadata";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_version_text(std::string_view text) {
  int runs = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return false;
    ++runs;
    if (i == text.size()) return runs == 3;
    if (text[i] != '.' || runs == 3) return false;
    ++i;
  }
}

// The view returned points into the table's string literals, so it stays valid after `channel` is
// gone.
std::string_view feed_url(std::string_view channel) {
  for (const auto& feed : FEEDS) {
    if (feed.channel == channel) return feed.url;
  }
  return {};
}

nlohmann::ordered_json read_release(bool frozen, const fs::path& resource_dir) {
  if (!frozen) return {{"version", DEFAULT_VERSION}, {"channel", "stable"}};
  std::ifstream in(resource_dir / "release.json", std::ios::binary);
  if (!in) throw std::runtime_error(kInvalidRelease);
  std::ostringstream text;
  text << in.rdbuf();
  nlohmann::ordered_json release;
  try {
    // An empty file fails here too, because an empty text is not JSON.
    release = nlohmann::ordered_json::parse(text.str());
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(kInvalidRelease);
  }
  if (!release.is_object()) throw std::runtime_error(kInvalidRelease);
  auto channel = release.find("channel");
  auto version = release.find("version");
  // The order matters: presence is tested before the iterator is read, and the type before get(),
  // which would otherwise throw a JSON exception instead of the one callers expect.
  if (channel == release.end() || !channel->is_string() || feed_url(channel->get<std::string>()).empty() ||
      version == release.end() || !version->is_string() || !is_version_text(version->get<std::string>()))
    throw std::runtime_error(kInvalidRelease);
  return release;
}

nlohmann::ordered_json installed_release() { return read_release(platform::frozen(), platform::resource_dir()); }

const nlohmann::ordered_json& release() {
  // Threads that arrive together wait for one read. If it throws, the static stays unset and the
  // next call reads the file again.
  static const nlohmann::ordered_json value = installed_release();
  return value;
}

const std::string& app_version() {
  // operator[] on a const object needs the key to exist; read_release() has made sure of that for
  // both keys.
  static const std::string value = release()["version"].get<std::string>();
  return value;
}

const std::string& update_channel() {
  static const std::string value = release()["channel"].get<std::string>();
  return value;
}

const std::string& update_url() {
  // Never empty, since read_release() accepts only a channel that feed_url() knows.
  static const std::string value(feed_url(update_channel()));
  return value;
}

std::string build_version() {
  std::string version = platform::get_env("ZELOR_BUILD_VERSION").value_or(std::string(DEFAULT_VERSION));
  if (!is_version_text(version)) throw std::runtime_error("Invalid build version");
  return version;
}

fs::path write_build_config(const fs::path& build_dir) {
  std::string channel = platform::get_env("ZELOR_BUILD_CHANNEL").value_or("stable");
  // Checked before the directory is made, so a bad channel leaves nothing behind.
  if (feed_url(channel).empty()) throw std::runtime_error("Invalid release channel");
  // Makes the last level only: the parent must exist, and an existing directory is no error.
  fs::create_directory(build_dir);
  std::string version = build_version();
  nlohmann::ordered_json release = {{"version", version}, {"channel", channel}};
  std::string line = platform::dump(release, {.spaced = true});
  fs::path path = build_dir / "release.json";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << line;
  // Closing flushes the buffer, so the test below also sees a write that fails only now.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace zf::platform
