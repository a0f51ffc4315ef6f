#include "system/update_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/json_text.h"
#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "platform/release.h"
#include "tests/fake_env.h"
#include "tests/test_support.h"
#include "tests/update_test_feed.h"

namespace zf {
namespace {

using system::UpdateResult;
using system::Updater;

// Every test has a database of its own.
class UpdateStore : public ::testing::Test {
 protected:
  // The variable has to name the new directory before the path is reset and the database
  // initialised; in another order init_db could work on the database of an earlier test.
  void SetUp() override {
    testing::set_env("ZELOR_DB_PATH", db_dir_ / "monitor_bug.db");
    storage::reset_db_path_for_testing();
    storage::init_db();
  }

  static void set(std::string_view key, std::string_view value) { storage::set_setting(key, value); }
  static std::string get(std::string_view key) { return storage::get_setting(key, "<none>"); }

  testing::TempDir db_dir_;
};

// A feed whose answer the test chooses; it counts and keeps the requests.
class FeedTest : public UpdateStore {
 protected:
  // The base SetUp comes first because the checks store their results. Routes are added before
  // feed_.start(), so the accept loop never runs with half of them.
  void SetUp() override {
    UpdateStore::SetUp();
    // Runs on a server thread, hence the lock. It counts only requests that reach this path, so a
    // check through "/moved" adds one hit, and one through "/to-http" adds none.
    feed_.server().Get("/api/updates/latest", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> held(mutex_);
      ++hits_;
      last_request_ = request;
      response.status = status_;
      response.set_content(body_, "application/json");
    });
    // The target has no host, so the client stays on the same HTTPS server and port.
    feed_.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/api/updates/latest");
    });
    feed_.server().Get("/reset", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        // 12 is the length of the fragment without its terminating null, so the client receives
        // the start of an object and no more.
        sink.write("{\"version\": ", 12);
        return false;  // drops the connection in the middle of the body
      });
    });
    // The same answer over plain HTTP, to see that no redirect goes there.
    plain_.Get("/api/updates/latest", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> held(mutex_);
      response.set_content(body_, "application/json");
    });
    // The port must be known before the redirect address below can be built, so binding is split
    // from listening.
    int plain_port = plain_.bind_to_any_port("127.0.0.1");
    plain_thread_ = std::thread([this] { plain_.listen_after_bind(); });
    while (!plain_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string plain_url = "http://127.0.0.1:" + std::to_string(plain_port) + "/api/updates/latest";
    // Captures the address by value: the handler outlives this local variable.
    feed_.server().Get("/to-http", [plain_url](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain_url);
    });
    feed_.start();
  }
  void TearDown() override {
    // listen_after_bind() returns only after stop(), so joining first would hang. The HTTPS feed
    // is stopped by its own destructor.
    plain_.stop();
    plain_thread_.join();
  }

  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> held(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int hits() {
    std::lock_guard<std::mutex> held(mutex_);
    return hits_;
  }
  Updater updater(const std::string& path = "/api/updates/latest") {
    return Updater{.channel = "stable", .feed_url = feed_.url(path), .ca_bundle = feed_.ca_bundle(),
                   .install = [this](const UpdateResult& result) {
                     installs_.push_back(result.value("latest_version", ""));
                     throw system::UpdateError("falhou " + installs_.back());
                     return std::string();
                   },
                   .env = &platform::Env::real()};
  }

  testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  testing::HttpsFeed feed_{dir_.path()};
  std::mutex mutex_;
  int hits_ = 0;
  int status_ = 200;
  std::string body_ = "{}";
  httplib::Request last_request_;
  std::vector<std::string> installs_;
  httplib::Server plain_;
  std::thread plain_thread_;
};

// 64 hex digits, the first six letters in upper case, so a test can see that the digest comes back
// in lower case.
constexpr const char* kDigest = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

TEST(UpdateVersions, PartsAndOrder) {
  struct Case {
    const char* text;
    std::vector<long long> parts;
  };
  // Leading spaces and any number of lower-case v's are dropped, and spaces around a part are
  // ignored. A part may carry one sign. A single bad part spoils the whole text: "2.6.0-beta"
  // gives {0}, not {2, 6, 0}.
  for (const Case& c : std::vector<Case>{{"v2.6.1", {2, 6, 1}},
                                         {"  vv3.0 ", {3, 0}},
                                         {" 2 . 7 ", {2, 7}},
                                         {"-1.+2", {-1, 2}},
                                         {"2.+-6", {0}},
                                         {"2.6.0-beta", {0}},
                                         {"2..1", {0}},
                                         {"", {0}},
                                         {"V2.6", {0}}}) {
    EXPECT_EQ(c.parts, system::version_parts(c.text)) << c.text;
  }
  struct Order {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers from the left, so 10 beats 9 in "2.10.0" against "2.9.9". When one
  // list is the start of the other, the longer is newer: {2, 6, 0} beats {2, 6}. An unreadable
  // version counts as {0}, which is why "0.0.1" is newer than "2.6.0-beta".
  for (const Order& o : std::vector<Order>{{"2.6.0", "2.6", true},
                                           {"2.6", "2.6.0", false},
                                           {"2.10.0", "2.9.9", true},
                                           {"2.6.0", "2.6.0", false},
                                           {"2.6.0-beta", "0.0.1", false},
                                           {"0.0.1", "2.6.0-beta", true}}) {
    EXPECT_EQ(o.newer, system::is_newer(o.candidate, o.current)) << o.candidate << " vs " << o.current;
  }
}

TEST(UpdateVersions, CheckTimeForm) {
  using namespace std::chrono;
  system_clock::time_point whole{seconds(1767322800)};  // 2026-01-02 03:00:00 UTC
  // The fraction is left out when it is zero and otherwise has six digits: 250 microseconds become
  // ".000250".
  EXPECT_EQ("2026-01-02T03:00:00+00:00", platform::iso_utc(whole));
  EXPECT_EQ("2026-01-02T03:00:00.000250+00:00", platform::iso_utc(whole + microseconds(250)));
  EXPECT_EQ("macos", system::operating_system(platform::System::kMacos));
  EXPECT_EQ("windows", system::operating_system(platform::System::kWindows));
  EXPECT_EQ("linux", system::operating_system(platform::System::kLinux));
}

TEST(UpdateFeed, ReleasedBuildAsksTheFixedFeedTrustingTheShippedBundle) {
  const Updater& production = system::production_updater();
  EXPECT_EQ(platform::update_url(), production.feed_url);
  EXPECT_EQ(0u, production.feed_url.rfind("https://", 0));
  EXPECT_TRUE(std::filesystem::is_regular_file(production.ca_bundle)) << production.ca_bundle;
}

TEST_F(FeedTest, AvailableResultIsStoredWithItsFieldsInOrder) {
  // The digest has upper-case letters and "extra" is a field the updater does not know; the checks
  // below expect the first lowered and the second dropped.
  answer(200, R"({"version": "2.7.0", "update_available": true, "download_url": "https://x/app.dmg",
                  "sha256": ")" + std::string(kDigest) + R"(", "notes": "Correções", "extra": 1})");
  UpdateResult result = system::check_for_updates("2.6.0", updater());

  std::vector<std::string> keys;
  // Items come out in insertion order, so this pins the order in which the stored text lists its
  // fields.
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ((std::vector<std::string>{"state", "current_version", "channel", "latest_version", "message",
                                      "download_url", "sha256", "automatic_install_ready", "notes", "checked_at"}),
            keys);
  EXPECT_EQ("available", result["state"]);
  EXPECT_EQ("A versão 2.7.0 está disponível.", result["message"]);
  EXPECT_EQ("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", result["sha256"]);
  EXPECT_EQ(true, result["automatic_install_ready"]);
  // The fraction is optional because a check that falls on a whole second is written without one.
  EXPECT_TRUE(std::regex_match(result["checked_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // The stored row is the returned result, byte for byte, with spaces after separators.
  EXPECT_EQ(platform::dump(result, {.spaced = true}), get(storage::kUpdateLastResult));
  EXPECT_NE(std::string::npos, get(storage::kUpdateLastResult).find("Correções"));
  // Seconds since 1970 as decimal text. 1.7e9 falls in November 2023, so this shows that the real
  // clock was used when no time was given.
  EXPECT_GT(std::stod(get(storage::kUpdatesLastScheduledCheck)), 1.7e9);

  const auto system = platform::current_system();
  EXPECT_EQ(system == platform::System::kWindows ? "windows" : system == platform::System::kMacos ? "macos" : "linux",
            last_request_.get_param_value("platform"));
  EXPECT_EQ("2.6.0", last_request_.get_param_value("current"));
  EXPECT_FALSE(last_request_.get_param_value("arch").empty());
  EXPECT_EQ("application/json", last_request_.get_header_value("Accept"));
  EXPECT_EQ("no-cache", last_request_.get_header_value("Cache-Control"));
  EXPECT_EQ("ZelorFenwa/2.6.0 (Updater)", last_request_.get_header_value("User-Agent"));
}

// Feeds one answer after another to the same fixture and expects a result for each, never an
// exception. Whatever cannot be used, be it a wrong shape, a bad status or a refused redirect,
// ends in the same error result.
TEST_F(FeedTest, AnswersOfEveryShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string path;
    std::string state;
    std::string latest;  // "" when the field is absent
    bool install_ready;
  };
  const std::string feed = "/api/updates/latest";
  // Being offered takes both a newer version and a true update_available, where "yes" counts as
  // true and 0 as false. Without a version the running one, 2.6.0, is reported as latest.
  // Automatic install also needs a digest that is not empty; "ab" is enough here, as its form is
  // not checked at this stage.
  for (const Case& c : std::vector<Case>{
           {"same version", 200, R"({"version": "2.6.0", "update_available": true})", feed, "current", "2.6.0", false},
           {"newer, not offered", 200, R"({"version": "2.7.0", "update_available": 0})", feed, "current", "2.7.0",
            false},
           {"no version", 200, R"({"update_available": true, "download_url": "https://x"})", feed, "current",
            "2.6.0", false},
           {"no digest", 200, R"({"version": "2.7.0", "update_available": true, "download_url": "https://x",
              "sha256": ""})", feed, "available", "2.7.0", false},
           {"redirected", 200, R"({"version": "2.7.0", "update_available": "yes", "download_url": "https://x",
              "sha256": "ab"})", "/moved", "available", "2.7.0", true},
           {"redirected to plain HTTP", 200, R"({"version": "2.7.0", "update_available": true})", "/to-http",
            "error", "", false},
           {"array", 200, R"([{"version": "2.7.0"}])", feed, "error", "", false},
           {"not JSON", 200, "<html>oops</html>", feed, "error", "", false},
           {"nested too deep", 200,
            R"({"version": "2.7.0", "update_available": true, "notes": )" + std::string(200'000, '[') +
                std::string(200'000, ']') + "}",
            feed, "error", "", false},
           {"error status", 503, R"({"version": "2.7.0", "update_available": true})", feed, "error", "", false},
       }) {
    SCOPED_TRACE(c.name);
    // The plain HTTP server shares this body, so if the "/to-http" redirect were followed, the
    // check would find a good answer and the row would not end in error.
    answer(c.status, c.body);
    UpdateResult result = system::check_for_updates("2.6.0", updater(c.path));
    EXPECT_EQ(c.state, result["state"]);
    EXPECT_EQ("2.6.0", result["current_version"]);
    if (c.state == "error") {
      EXPECT_EQ("Não foi possível verificar agora. O monitor continua funcionando normalmente.", result["message"]);
      // An error result leaves these fields out rather than emptying them; cached_status has to
      // cope with a stored result that names no channel.
      EXPECT_FALSE(result.contains("channel"));
      EXPECT_FALSE(result.contains("latest_version"));
      EXPECT_TRUE(result.contains("checked_at"));
    } else {
      EXPECT_EQ(c.latest, result["latest_version"]);
      EXPECT_EQ(c.install_ready, result["automatic_install_ready"]);
      EXPECT_EQ("stable", result["channel"]);
      if (c.state == "current") { EXPECT_EQ("Seu Zelor Fenwa está atualizado.", result["message"]); }
    }
    // Failed checks are stored too, replacing the result of the row before.
    EXPECT_EQ(platform::dump(result, {.spaced = true}), get(storage::kUpdateLastResult));
  }
}

TEST_F(FeedTest, UntrustedOrUnreachableFeedIsAFailedCheck) {
  answer(200, R"({"version": "2.7.0", "update_available": true})");
  testing::TempDir other;
  testing::HttpsFeed stranger(other.path());  // another CA: its bundle does not vouch for ours
  Updater untrusted = updater();
  // Only the bundle changes; address and server stay valid, so a failure here can come only from
  // the certificate.
  untrusted.ca_bundle = stranger.ca_bundle();
  {
    // Were the default trust store consulted, these would vouch for the feed.
    testing::ScopedEnv cert_file("SSL_CERT_FILE", feed_.ca_bundle());
    testing::ScopedEnv cert_dir("SSL_CERT_DIR", dir_.path());
    EXPECT_EQ("error", system::check_for_updates("2.6.0", untrusted)["state"]);
  }

  Updater closed = updater();
  // Port 1 on the loopback address, where no server is expected, so the connection itself fails.
  closed.feed_url = "https://127.0.0.1:1/api/updates/latest";
  EXPECT_EQ("error", system::check_for_updates("2.6.0", closed)["state"]);
  // The untrusted check must stop at the TLS handshake, before any request is sent, so the handler
  // has counted nothing.
  EXPECT_EQ(0, hits());
}

// Unlike a refused connection or an unusable body, a connection lost in the middle of the body is
// thrown to the caller. Neither the result nor the time of the check is written, so both rows stay
// absent.
TEST_F(FeedTest, ResetWhileReadingReachesTheCallerAndStoresNothing) {
  EXPECT_ANY_THROW(system::check_for_updates("2.6.0", updater("/reset")));
  EXPECT_EQ("<none>", get(storage::kUpdateLastResult));
  EXPECT_EQ("<none>", get(storage::kUpdatesLastScheduledCheck));
}

TEST_F(UpdateStore, CachedStatusFollowsTheRunningReleaseAndChannel) {
  // Builds a row as a check by release 2.6.0 would have left it. An empty channel or version
  // leaves the field out, which is the shape of an error result.
  auto stored = [](std::string state, std::string channel, std::string latest) {
    UpdateResult r;
    r["state"] = state;
    r["current_version"] = "2.6.0";
    if (!channel.empty()) r["channel"] = channel;
    if (!latest.empty()) r["latest_version"] = latest;
    r["message"] = "A versão " + latest + " está disponível.";
    r["checked_at"] = "2026-01-02T03:00:00+00:00";
    return platform::dump(r, {.spaced = true});
  };
  struct Case {
    const char* name;
    std::string stored;  // "<none>" leaves the key without a row
    std::string running;
    std::string channel;
    std::string state;
  };
  // The stored result is judged again for the release now running: 2.7.0 is still newer than
  // 2.6.1, but not than 2.7.0, which turns "available" into "current". A result from another
  // channel counts as no check. One without a channel is taken as stable, so the same error row
  // shows for stable and not for test.
  for (const Case& c : std::vector<Case>{
           {"never checked", "<none>", "2.6.0", "stable", "not_checked"},
           {"not JSON", "{broken", "2.6.0", "stable", "not_checked"},
           {"not an object", "[1]", "2.6.0", "stable", "not_checked"},
           {"still available", stored("available", "stable", "2.7.0"), "2.6.1", "stable", "available"},
           {"installed since", stored("available", "stable", "2.7.0"), "2.7.0", "stable", "current"},
           {"other channel", stored("available", "test", "2.7.0"), "2.6.0", "stable", "not_checked"},
           {"error read by a test build", stored("error", "", ""), "2.6.0", "test", "not_checked"},
           {"error read by a stable build", stored("error", "", ""), "2.6.0", "stable", "error"},
       }) {
    SCOPED_TRACE(c.name);
    storage::connect().exec("DELETE FROM settings");
    if (c.stored != "<none>") set(storage::kUpdateLastResult, c.stored);
    UpdateResult result = system::cached_status(c.running, c.channel);
    EXPECT_EQ(c.state, result["state"]);
    // The running release replaces the stored 2.6.0, as the rows for 2.6.1 and 2.7.0 show.
    EXPECT_EQ(c.running, result["current_version"]);
    if (c.state == "not_checked") {
      EXPECT_EQ("Clique para verificar se existe uma versão nova.", result["message"]);
      EXPECT_EQ("", result["checked_at"]);
    }
    if (c.state == "current") { EXPECT_EQ("Seu Zelor Fenwa está atualizado.", result["message"]); }
  }
  // The adjustment is not written back.
  EXPECT_EQ(std::string::npos, get(storage::kUpdateLastResult).find("2.6.1"));
}

// A scheduled tick checks only when the user asked for notices and no check was made within the
// last day.
TEST_F(FeedTest, DailyRule) {
  answer(200, R"({"version": "2.6.0"})");
  const double now = 1767322800;
  struct Case {
    const char* name;
    const char* notify;
    const char* last;  // nullptr: no row
    bool checks;
  };
  // Against now = 1767322800, 1767319200.5 is 3599.5 seconds old and too recent, while 1767236400
  // is exactly 86400 seconds old and already due. A time in the future or one that is not a number
  // does not block the check, so a wrong clock or a damaged row cannot silence the updater for
  // good.
  for (const Case& c : std::vector<Case>{
           {"no preference", "0", nullptr, false},
           {"never checked", "1", nullptr, true},
           {"an hour ago", "1", "1767319200.5", false},
           {"a day ago", "1", "1767236400.0", true},
           {"in the future", "1", "1767326400.0", true},
           {"not a number", "1", "ontem", true},
       }) {
    SCOPED_TRACE(c.name);
    storage::connect().exec("DELETE FROM settings");
    set(storage::kUpdatesNotify, c.notify);
    if (c.last) set(storage::kUpdatesLastScheduledCheck, c.last);
    // The count runs on through all rows, so each compares with its own starting value.
    int before = hits();
    system::scheduled_update_tick("2.6.0", now, updater());
    EXPECT_EQ(c.checks ? before + 1 : before, hits());
    // A tick that does not check must leave the old time alone; moving it forward would put off
    // the next check again and again.
    if (!c.checks && c.last) { EXPECT_EQ(c.last, get(storage::kUpdatesLastScheduledCheck)); }
    if (c.checks) {
      // The time given is the only clock, whatever the real one says.
      EXPECT_EQ("1767322800.000000", get(storage::kUpdatesLastScheduledCheck));
      // The result carries the same instant as the row above, 1767322800, written as a date.
      EXPECT_EQ("2026-01-02T03:00:00+00:00", UpdateResult::parse(get(storage::kUpdateLastResult))["checked_at"]);
    }
  }
  // So the next tick, an hour later by the same clock, does not check again.
  int before = hits();
  // The last row of the table did check and stored now, so this tick is 3600 seconds later, well
  // short of 86400.
  system::scheduled_update_tick("2.6.0", now + 3600, updater());
  EXPECT_EQ(before, hits());
}

// Walks one database through successive ticks; each step relies on the settings the earlier ones
// left behind.
TEST_F(FeedTest, AutomaticInstallIsStartedOncePerVersion) {
  const std::string available = R"({"version": "2.7.0", "update_available": true,
      "download_url": "https://x/app.dmg", "sha256": ")" + std::string(kDigest) + "\"}";
  answer(200, available);

  set(storage::kUpdatesNotify, "1");
  system::automatic_update_tick("2.6.0", updater());
  EXPECT_TRUE(installs_.empty()) << "only told, not installed";
  EXPECT_EQ("available", UpdateResult::parse(get(storage::kUpdateLastResult))["state"]);

  set(storage::kUpdatesAutomatic, "1");
  // Two ticks with the same answer: the first tries the install, which fails, and the second must
  // not try 2.7.0 again.
  system::automatic_update_tick("2.6.0", updater());
  system::automatic_update_tick("2.6.0", updater());
  EXPECT_EQ(std::vector<std::string>{"2.7.0"}, installs_);
  // The version is remembered although its install threw, and the text of the exception is kept
  // for the user.
  EXPECT_EQ("2.7.0", get(storage::kUpdatesAutoAttempt));
  EXPECT_EQ("falhou 2.7.0", get(storage::kUpdatesInstallMessage));

  answer(200, R"({"version": "2.7.1", "update_available": true, "download_url": "https://x/app.dmg"})");
  system::automatic_update_tick("2.6.0", updater());
  EXPECT_EQ(std::vector<std::string>{"2.7.0"}, installs_) << "no digest, no automatic install";

  // Swaps the first "2.7.0", five characters long, for "2.7.1" and keeps address and digest. A new
  // version gets its own attempt despite the earlier failure.
  answer(200, available.substr(0, available.find("2.7.0")) + "2.7.1" +
                  available.substr(available.find("2.7.0") + 5));
  system::automatic_update_tick("2.6.0", updater());
  EXPECT_EQ((std::vector<std::string>{"2.7.0", "2.7.1"}), installs_);
}

// The worker never stops, so it runs in a child process of its own.
TEST(UpdateWorker, ChecksAtOnceOnAThreadOfItsOwn) {
  // In this style the child runs the test binary afresh up to this statement, instead of going on
  // from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports only through its exit code, 0 when all four flags hold. It leaves by
  // std::_Exit, which runs no destructors, so nothing is torn down in an orderly way under the
  // detached worker.
  EXPECT_EXIT(
      {
        auto dir = std::make_unique<testing::TempDir>();
        testing::set_env("ZELOR_DB_PATH", *dir / "monitor_bug.db");
        storage::reset_db_path_for_testing();
        storage::init_db();
        storage::set_setting(storage::kUpdatesAutomatic, "1");
        std::atomic<int> hits{0};
        auto feed = std::make_unique<testing::HttpsFeed>(dir->path());
        feed->server().Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
          // Counted on a server thread and read by the test thread, hence the atomic.
          ++hits;
          response.set_content(R"({"version": "2.6.0"})", "application/json");
        });
        feed->start();
        auto* env = new testing::FakeEnv;  // outlives the detached worker
        system::start_update_worker(
            *env, "2.6.0", Updater{.channel = "stable", .feed_url = feed->url("/feed"), .ca_bundle = feed->ca_bundle()},
            std::chrono::seconds(30));
        bool first = testing::eventually([&] { return hits == 1; }) && env->waits_begun(1);
        // Later ticks fall within the day of the first check; the next day's does not.
        for (int i = 0; i < 10; ++i) {
          // Ten steps of 30 seconds make 300 seconds. After each, the worker must have begun its
          // next wait, number 2 for i = 0 up to 11 for i = 9, before the clock moves again;
          // otherwise steps could run together and ticks be missed.
          env->advance(std::chrono::seconds(30));
          first = first && env->waits_begun(2 + i);
        }
        bool quiet = hits == 1;
        env->advance(std::chrono::hours(24));
        bool next_day = testing::eventually([&] { return hits == 2; });
        bool named = false;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          // Linux lists each thread of the process here, and comm holds its name followed by a
          // newline. Names are cut at 15 characters; this one has 13.
          named |= testing::read_file(task.path() / "comm") == "zelor-updates\n";
        }
        // The worker may still be writing the database: clean up best effort.
        std::error_code ignored;
        std::filesystem::remove_all(dir->path(), ignored);
        std::_Exit(first && quiet && next_day && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zf
