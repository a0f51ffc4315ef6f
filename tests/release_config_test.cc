/*
 * Checks how a build gets its version and channel and how a running copy reads them back. The
 * first tests cover the version pattern, the feed address of each channel and read_release, whose
 * first argument tells an installed copy from a development run. The writer tests then run the
 * separate release writer program with its two environment variables and feed the file it makes to
 * read_release, so that both sides keep to one format.
 */
#include "platform/release.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace zf::platform {
namespace {

TEST(ReleaseConfig, VersionText) {
  for (const char* good : {"2.6.0", "0.0.0", "10.200.3000"}) EXPECT_TRUE(is_version_text(good)) << good;
  // Exactly three groups of digits are wanted, with nothing around them, not even a final newline.
  // The last entry opens with an Arabic-Indic two: only ASCII digits count.
  for (const char* bad : {"", "2.6", "v2.6.0", "2.6.0-beta", "2.6.0.1", "2..0", ".2.6", "2.6.", " 2.6.0", "2.6.0\n",
                          "٢.6.0"})
    EXPECT_FALSE(is_version_text(bad)) << bad;
}

TEST(ReleaseConfig, FeedFollowsTheChannel) {
  for (const auto& feed : FEEDS) {
    EXPECT_TRUE(feed.url.starts_with("https://")) << feed.url;
    EXPECT_TRUE(feed.url.ends_with("/api/updates/latest")) << feed.url;
    EXPECT_EQ(feed.url, feed_url(feed.channel));
  }
  EXPECT_NE(feed_url("stable"), feed_url("test"));
  // An unknown channel gives an empty address, not the stable one.
  EXPECT_EQ("", feed_url("beta"));
}

TEST(ReleaseConfig, DevelopmentRunReadsNoFile) {
  testing::TempDir dir;
  // A valid file with other values is planted here, so reading it would show up in the result.
  testing::write_file(dir / "release.json", "{\"version\": \"9.9.9\", \"channel\": \"test\"}");
  // Comparing the dumped text also fixes the order of the members, version before channel.
  EXPECT_EQ(R"({"version":"2.6.0","channel":"stable"})", read_release(false, dir.path()).dump());
}

TEST(ReleaseConfig, InstalledReleaseFileChecks) {
  struct Case {
    std::optional<std::string> text;  // absent: no file
    bool valid;
  };
  const Case cases[] = {
      {R"({"version": "3.1.4", "channel": "test"})", true},
      {R"({"version": "3.1.4", "channel": "stable", "build": 17})", true},
      {std::nullopt, false},
      {R"({"version": "3.1.4", "channel": "beta"})", false},
      {R"({"version": "3.1", "channel": "stable"})", false},
      {R"({"version": "v3.1.4", "channel": "stable"})", false},
      {R"({"version": 3, "channel": "stable"})", false},
      {R"({"channel": "stable"})", false},
      {R"({"version": "3.1.4"})", false},
      {R"(["3.1.4", "stable"])", false},
      {"{\"version\": \"3.1.4\", \"channel\": \"stable\", \"x\": \"\xff\"}", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.text) testing::write_file(dir / "release.json", *c.text);
    SCOPED_TRACE(c.text.value_or("(no file)"));
    if (c.valid) {
      // The whole document comes back, including members the check does not know, such as build.
      EXPECT_EQ(nlohmann::ordered_json::parse(*c.text), read_release(true, dir.path()));
    } else {
      try {
        read_release(true, dir.path());
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& error) {
        // Every refusal carries the same message, whether the file is absent, malformed or holds a
        // wrong value.
        EXPECT_STREQ("Invalid installed release metadata", error.what());
      }
    }
  }
}

TEST(ReleaseWriter, WritesTheBuildIdentity) {
  struct Case {
    // Absent means the variable is not set and the default applies. An empty version is a set
    // value and is refused.
    std::optional<std::string> version, channel;
    int status;
    std::string file_or_error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, R"({"version": "2.6.0", "channel": "stable"})"},
      {"3.0.12", "test", 0, R"({"version": "3.0.12", "channel": "test"})"},
      {"3.0", "stable", 1, "Invalid build version\n"},
      {"v3.0.1", std::nullopt, 1, "Invalid build version\n"},
      {"", std::nullopt, 1, "Invalid build version\n"},
      {"3.0.1", "beta", 1, "Invalid release channel\n"},
      {"3.0", "beta", 1, "Invalid release channel\n"},
  };
  // When both values are wrong, as in the last case, the version is the one reported, so it has to
  // be checked first.
  for (const auto& c : cases) {
    testing::TempDir dir;
    // An old file is in place before each run. A failed run must remove it, or a build could go on
    // with the identity of an earlier one.
    testing::write_file(dir / "build" / "release.json", "stale");
    auto result = testing::run_process({ZELOR_RELEASE_WRITER, (dir / "build").string()},
                                       {.env = {{"ZELOR_BUILD_VERSION", c.version}, {"ZELOR_BUILD_CHANNEL", c.channel}}});
    SCOPED_TRACE(c.version.value_or("(unset)") + " / " + c.channel.value_or("(unset)"));
    EXPECT_EQ(c.status, result.exit_status);
    if (c.status == 0) {
      EXPECT_EQ(c.file_or_error, testing::read_file(dir / "build" / "release.json"));
      // What the build writes is what an installed copy accepts.
      EXPECT_NO_THROW(read_release(true, dir / "build"));
    } else {
      EXPECT_EQ(c.file_or_error, result.err);
      EXPECT_FALSE(std::filesystem::exists(dir / "build" / "release.json"));
    }
  }
}

TEST(ReleaseWriter, CreatesTheDirectoryButNotItsParent) {
  testing::TempDir dir;
  EXPECT_EQ(0, testing::run_process({ZELOR_RELEASE_WRITER, (dir / "build").string()}).exit_status);
  EXPECT_TRUE(std::filesystem::exists(dir / "build" / "release.json"));
  // Only the last directory is made. With its parent absent the writer fails, so a mistyped path
  // does not grow a new tree.
  EXPECT_EQ(1, testing::run_process({ZELOR_RELEASE_WRITER, (dir / "no" / "build").string()}).exit_status);
}

}  // namespace
}  // namespace zf::platform
