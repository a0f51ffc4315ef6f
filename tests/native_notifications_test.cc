/*
 * Tests the queue of native notifications kept in an SQLite table, and the ways out of it: plain
 * text on Linux, balloons on Windows and a presenter on macOS. Most tests pass the time in as a
 * number, so ages are exact; the test with two takers reads the real clock. Recording fakes stand
 * for the system: an icon that can be told to fail, a notification centre that holds its
 * callbacks, and a run loop whose tasks run when the test asks. The tests share one database file,
 * so SetUp empties the queue and the native settings, and some tests call it again between cases.
 */
#include "alerts/native_notifications.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/full_regex.h"
#include "tests/test_support.h"

namespace zf::alerts {
namespace {

using ::testing::ElementsAre;

// A fixed instant in seconds. Whole-second offsets from it are exact in a double, so kNow - 60 is
// exactly 60 seconds old at kNow.
constexpr double kNow = 1'800'000'000.0;

// One database file for the whole process (the store fixes its path on first
// use); every test starts from an empty queue and no notification settings.
class Notifications : public ::testing::Test {
 protected:
  // Runs once per suite, so again for MacosNotifications. The function-local static keeps the
  // directory, and with it the database path, the same for both until the process exits.
  static void SetUpTestSuite() {
    static zf::testing::TempDir dir;
    testing::set_env("ZELOR_DB_PATH", dir / "monitor_bug.db");
    storage::init_db();
  }
  // init_db is repeated here because one test drops native_notifications, and the first DELETE
  // would throw on a missing table.
  void SetUp() override {
    storage::init_db();
    auto connection = storage::connect();
    connection.exec("DELETE FROM native_notifications");
    connection.exec("DELETE FROM settings WHERE key LIKE 'native_%'");
  }
  static std::vector<std::string> titles(const std::vector<Notification>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.title);
    return out;
  }
  // COUNT(*) yields one row even for an empty table, so the result of executeStep needs no check.
  static int queued() {
    auto connection = storage::connect();
    auto count = connection.prepare("SELECT COUNT(*) FROM native_notifications");
    count.executeStep();
    return count.getColumn(0).getInt();
  }
  // The fallback tells a status that was never recorded from one that was.
  static std::string status() { return storage::get_setting(storage::kNativeNotificationStatus, "(none)"); }
};

// The rows go in out of age order: 61, 10, 59 and 60 seconds old at kNow. The minute is inclusive,
// so 60 is still returned and 61 is not, and the order follows created_at rather than insertion.
TEST_F(Notifications, QueueKeepsAMinuteOldestFirst) {
  ASSERT_TRUE(enqueue_notification("stale", "b", kNow - 61));
  enqueue_notification("recent", "b", kNow - 10);
  enqueue_notification("59s", "b", kNow - 59);
  enqueue_notification("60s", "b", kNow - 60);
  std::vector<Notification> taken = take_notifications(kNow);
  EXPECT_THAT(titles(taken), ElementsAre("60s", "59s", "recent"));
  EXPECT_EQ(0, queued());
  // A version 4 UUID as 32 lowercase hex digits without dashes: 12 + 1 + 3 + 1 + 15, with the
  // version digit 4 in 13th place and the variant digit in 17th.
  EXPECT_THAT(taken[0].id, testing::MatchesFully("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_NE(taken[0].id, taken[1].id);
  EXPECT_EQ("b", taken[0].body);
  EXPECT_DOUBLE_EQ(kNow - 59, taken[1].created_at);

  // Queueing clears what can no longer be shown.
  enqueue_notification("first", "b", kNow);
  // The creation time passed in also serves as the clock for the clearing: at kNow + 61 the first
  // row is 61 seconds old, so one row remains.
  enqueue_notification("second", "b", kNow + 61);
  EXPECT_EQ(1, queued());
}

TEST_F(Notifications, EnabledSwitch) {
  struct Case {
    std::optional<std::string> stored;
    bool on;
  };
  // An absent setting means on. A stored one is on when it is "1"; the empty string and "true"
  // both count as off.
  const Case cases[] = {{std::nullopt, true}, {"1", true}, {"0", false}, {"", false}, {"true", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    // gtest calls SetUp once per test, not per case, so each case resets by hand: the absent case
    // needs the key really gone, not left over.
    SetUp();
    if (c.stored) storage::set_setting(storage::kNativeEnabled, *c.stored);
    // True is expected in the off cases as well, where no row is written, so the result does not
    // mean that something was queued.
    EXPECT_TRUE(enqueue_notification("t", "b", kNow));
    EXPECT_EQ(c.on ? 1 : 0, queued());
    // Rows queued while on are still taken, and dropped, once it is off.
    storage::set_setting(storage::kNativeEnabled, "1");
    enqueue_notification("u", "b", kNow);
    if (c.stored) storage::set_setting(storage::kNativeEnabled, *c.stored);
    // When on, t and u are both taken: 2. When off, t was never stored and u was, yet the take
    // returns 0 and still removes u.
    EXPECT_EQ(c.on ? 2u : 0u, take_notifications(kNow).size());
    EXPECT_EQ(0, queued());
  }
}

TEST_F(Notifications, ConcurrentTakersNeverShareARow) {
  constexpr int kRows = 300;
  // One vector per taker, so neither needs a lock; they are read after the joins.
  std::vector<std::string> seen[2];
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int i = 0; i < kRows; ++i) enqueue_notification("t" + std::to_string(i), "b", platform::Env::real().wall_seconds());
    produced = true;
  });
  auto consume = [&](std::vector<std::string>& mine) {
    while (true) {
      // The flag is read before the take, not after. Rows queued between a take and a later look
      // at the flag would be left behind; this way one full take always follows the end of
      // production.
      bool last_round = produced;
      for (const auto& row : take_notifications(platform::Env::real().wall_seconds())) mine.push_back(row.id);
      if (last_round) break;
    }
  };
  // std::thread copies its arguments, and the lambda wants a non-const reference, so the vectors
  // are passed through std::ref.
  std::thread first(consume, std::ref(seen[0]));
  std::thread second(consume, std::ref(seen[1]));
  producer.join();
  first.join();
  second.join();
  std::set<std::string> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  // Both counts are needed. A row taken twice could make up for a lost one and leave the sum at
  // 300, but the set of distinct ids would then hold 299.
  EXPECT_EQ(static_cast<std::size_t>(kRows), seen[0].size() + seen[1].size());
  EXPECT_EQ(static_cast<std::size_t>(kRows), all.size());
}

TEST_F(Notifications, DesktopNotificationPrintsOrQueues) {
  std::ostringstream out;
  EXPECT_TRUE(desktop_notification("BUG detectado", "Ana: olá", platform::System::kLinux, out, kNow));
  EXPECT_EQ("\nBUG detectado\nAna: olá\n\n", out.str());
  EXPECT_EQ(0, queued());
  // On these systems the text goes to the queue alone: two rows appear, and the last check finds
  // the stream as the Linux call left it.
  for (auto system : {platform::System::kWindows, platform::System::kMacos}) {
    EXPECT_TRUE(desktop_notification("t", "b", system, out, kNow));
  }
  EXPECT_EQ(2, queued());
  EXPECT_EQ("\nBUG detectado\nAna: olá\n\n", out.str());
}

// Locked because in the loop test notify runs on the loop's thread while the test polls count().
struct FakeIcon : BalloonIcon {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;  // (text, title)
  // How many balloons must already be shown for notify to throw; -1 never matches. With 0 the
  // first call throws, and since nothing is then added, so does each later one.
  int fail_at = -1;
  void notify(const std::string& text, const std::string& title) override {
    std::lock_guard lock(mutex);
    if (static_cast<int>(shown.size()) == fail_at) throw std::runtime_error("balloon");
    shown.emplace_back(text, title);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return shown.size();
  }
};

TEST_F(Notifications, WindowsPassShowsBalloonsAndRecordsStatus) {
  FakeIcon icon;
  enqueue_notification("A detectado", "ana: 1", kNow - 2);
  enqueue_notification("B detectado", "bia: 2", kNow - 1);
  windows_notification_pass(icon, kNow);
  // The pairs are in notify's order, text before title, the reverse of enqueue_notification's
  // arguments.
  EXPECT_THAT(icon.shown, ElementsAre(std::pair{std::string("ana: 1"), std::string("A detectado")},
                                      std::pair{std::string("bia: 2"), std::string("B detectado")}));
  EXPECT_EQ("ready", status());

  // A balloon that fails loses the rest of its pass.
  FakeIcon failing;
  failing.fail_at = 0;
  enqueue_notification("A", "a", kNow - 2);
  enqueue_notification("B", "b", kNow - 1);
  windows_notification_pass(failing, kNow);
  EXPECT_EQ("delivery_failed", status());
  windows_notification_pass(failing, kNow);
  EXPECT_EQ(0u, failing.count());

  // So does a queue that cannot be read.
  storage::set_setting(storage::kNativeNotificationStatus, "ready");
  storage::connect().exec("DROP TABLE native_notifications");
  windows_notification_pass(icon, kNow);
  EXPECT_EQ("delivery_failed", status());
}

TEST_F(Notifications, WindowsLoopRunsUntilStopped) {
  auto icon = std::make_shared<FakeIcon>();
  StopFlag stopping;
  std::thread loop([&] { run_windows_notifications(*icon, stopping, [] { return kNow; }); });
  enqueue_notification("t", "b", kNow);
  // The balloon comes from the other thread, so this polls for it, giving up after 300 waits of 10
  // ms, about 3 seconds.
  for (int i = 0; i < 300 && icon->count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1u, icon->count());
  auto asked = std::chrono::steady_clock::now();
  // The loop holds references to icon and stopping, so it must be joined before they go out of
  // scope. The time measured includes the join: the loop has to notice the flag within half a
  // second.
  stopping.set();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
}

// The notification centre and the main run loop, driven by hand.
struct FakeCenter : NotificationCenter {
  MacosPresenter* delegate = nullptr;
  // Kept instead of called, so the permission prompt stays open until the test answers it. The
  // arguments are (granted, failed).
  std::function<void(bool, bool)> authorization;
  std::vector<NotificationRequest> added;
  // Same index as added. Calling one with true reports that the delivery failed.
  std::vector<std::function<void(bool)>> add_done;
  void set_delegate(MacosPresenter* d) override { delegate = d; }
  void request_authorization(std::function<void(bool, bool)> done) override { authorization = std::move(done); }
  void add(const NotificationRequest& request, std::function<void(bool)> done) override {
    added.push_back(request);
    add_done.push_back(std::move(done));
  }
};

struct FakeLoop : MainRunLoop {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  void schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks.emplace_back(delay, std::move(task));
  }
  // Runs what was scheduled so far; returns the delays it had.
  std::vector<long> run() {
    // The batch is moved out first because a poll schedules its successor while it runs: appending
    // to the vector being iterated would invalidate the loop. The new task waits for the next
    // run().
    auto due = std::move(tasks);
    tasks.clear();
    std::vector<long> delays;
    for (auto& [delay, task] : due) {
      delays.push_back(static_cast<long>(delay.count()));
      task();
    }
    return delays;
  }
};

class MacosNotifications : public Notifications {
 protected:
  FakeCenter center;
  FakeLoop loop;
  std::shared_ptr<StopFlag> stopping = std::make_shared<StopFlag>();
  double now = kNow;
  int opened = 0;
  std::shared_ptr<MacosPresenter> start() {
    // The clock lambda reads the member at each call, so changing now between two loop.run() calls
    // ages the queue.
    return start_macos_notifications(center, loop, [this] { ++opened; }, stopping, [this] { return now; });
  }
};

TEST_F(MacosNotifications, QueueWaitsForPermissionThenShows) {
  auto presenter = start();
  EXPECT_EQ(presenter.get(), center.delegate);
  ASSERT_TRUE(center.authorization);
  enqueue_notification("BUG detectado", "ana: oi", now);
  // Reads the id with a plain SELECT, since take_notifications would remove the row the presenter
  // has yet to show.
  std::string id = [] {
    auto connection = storage::connect();
    auto row = connection.prepare("SELECT id FROM native_notifications");
    row.executeStep();
    return row.getColumn(0).getString();
  }();

  EXPECT_THAT(loop.run(), ElementsAre(0));  // first poll as soon as the loop runs
  // Each poll schedules the next one 1000 ms later; the fake reports the delay without waiting for
  // it.
  EXPECT_THAT(loop.run(), ElementsAre(1000));
  EXPECT_EQ(1, queued());  // untouched while the prompt is open
  EXPECT_TRUE(center.added.empty());

  // The row is now 30 seconds old, still within the minute, so waiting for the answer has not cost
  // it its turn.
  now += 30;
  center.authorization(true, false);
  EXPECT_EQ(MacosPresenter::Permission::kAllowed, presenter->permission());
  EXPECT_EQ("ready", status());
  loop.run();
  ASSERT_EQ(1u, center.added.size());
  EXPECT_EQ(id, center.added[0].identifier);
  EXPECT_EQ("BUG detectado", center.added[0].title);
  EXPECT_EQ("ana: oi", center.added[0].body);
  EXPECT_TRUE(center.added[0].sound);
  EXPECT_EQ(0, queued());

  center.add_done[0](true);
  EXPECT_EQ("delivery_failed", status());

  // Silent when the sound is off; too old after a minute.
  storage::set_setting(storage::kNativeSound, "0");
  enqueue_notification("t", "b", now);
  enqueue_notification("old", "b", now - 61);
  loop.run();
  ASSERT_EQ(2u, center.added.size());
  EXPECT_FALSE(center.added[1].sound);
  EXPECT_EQ(kPresentBanner | kPresentList, presenter->presentation_options());
  // The sound setting is read at each call, so the same presenter gains the sound flag at once,
  // while banner and list stay.
  storage::set_setting(storage::kNativeSound, "1");
  EXPECT_EQ(kPresentBanner | kPresentList | kPresentSound, presenter->presentation_options());

  // The poll already scheduled still runs once, sees the flag and schedules no successor.
  stopping->set();
  loop.run();
  EXPECT_TRUE(loop.tasks.empty());  // the chain ended
}

TEST_F(MacosNotifications, PermissionRefusedEmptiesTheQueue) {
  // The second pair is granted but with an error: the error wins, and the outcome is the same as a
  // refusal.
  for (auto [granted, failed] : {std::pair{false, false}, std::pair{true, true}}) {
    SetUp();
    // New fakes for each round, declared before the presenter so that they are destroyed after it.
    FakeCenter fresh_center;
    FakeLoop fresh_loop;
    auto presenter = start_macos_notifications(fresh_center, fresh_loop, [] {}, stopping, [this] { return now; });
    enqueue_notification("t", "b", now);
    fresh_center.authorization(granted, failed);
    EXPECT_EQ(MacosPresenter::Permission::kDenied, presenter->permission());
    EXPECT_EQ("permission_denied", status());
    fresh_loop.run();
    EXPECT_EQ(0, queued());
    EXPECT_TRUE(fresh_center.added.empty());
    EXPECT_EQ(1u, fresh_loop.tasks.size());  // polling goes on
  }
}

TEST_F(MacosNotifications, ClickOpensTheDashboardOnlyForTheDefaultAction) {
  auto presenter = start();
  // Gets the immediate first poll out of the way; the next poll stays scheduled and runs together
  // with the click's task below.
  loop.run();
  int completed = 0;
  presenter->notification_response("com.apple.UNNotificationDismissActionIdentifier",
                                    "com.apple.UNNotificationDefaultActionIdentifier", [&] { ++completed; });
  presenter->notification_response("com.apple.UNNotificationDefaultActionIdentifier",
                                    "com.apple.UNNotificationDefaultActionIdentifier", [&] { ++completed; });
  EXPECT_EQ(2, completed);
  EXPECT_EQ(0, opened);  // scheduled on the main loop, not run here
  loop.run();
  EXPECT_EQ(1, opened);
}

TEST(NotificationClicked, CompletionRunsEvenWhenOpeningFails) {
  std::vector<std::string> calls;
  // The exception still reaches the caller, but only after the completion has run. The dismissal
  // that follows adds a completion without an open, which gives the three entries checked at the
  // end.
  EXPECT_THROW(notification_clicked(
                   "default", "default", [&] { calls.push_back("open"); throw std::runtime_error("no browser"); },
                   [&] { calls.push_back("completion"); }),
               std::runtime_error);
  notification_clicked("dismiss", "default", [&] { calls.push_back("open"); }, [&] { calls.push_back("completion"); });
  EXPECT_THAT(calls, ElementsAre("open", "completion", "completion"));
}

}  // namespace
}  // namespace zf::alerts
