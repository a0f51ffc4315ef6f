// The macOS tray facility over fakes of its two native seams: the tray's
// looks, menu and actions as the status item receives them, all on the
// application's main run loop, and the notification presenter started on
// the facility's own centre.
#include "tray/status_bar_facility.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "alerts/native_notifications.h"
#include "storage/storage.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tray/zelor_tray.h"

namespace zf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The main run loop: run() carries out scheduled tasks, each once it is due,
// on the thread that runs it, until stop(). Everything the status item sees
// must arrive through it.
class FakeApplication : public tray::MacApplication {
 public:
  bool available() override { return true; }
  void set_reopen_handler(std::function<void()> reopen) override {
    std::lock_guard lock(mutex_);
    reopen_ = std::move(reopen);
  }
  // May be called from any thread. Tasks are keyed by due time, and a multimap keeps equal keys in
  // insertion order, so tasks scheduled one after another with the same delay run in that order.
  void schedule(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    changed_.notify_all();
  }
  // Each wait goes back to the top of the loop, because a wake-up may mean a stop, a new task that
  // is due earlier, or nothing at all. Tasks still queued when stop() takes effect are not run.
  void run() override {
    std::unique_lock lock(mutex_);
    main_ = std::this_thread::get_id();
    running_ = true;
    while (!stopped_) {
      if (tasks_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = tasks_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      // The task is taken out of the map before the lock is released, and runs without the lock,
      // because it may itself call schedule() or stop(), which take the same mutex.
      auto task = std::move(first->second);
      tasks_.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }
  void stop() override {
    // Has to come before the lock below: on_main() locks the same non-recursive mutex.
    EXPECT_TRUE(on_main());
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  // False until run() has started, so a status item call made before the loop runs fails its check
  // even on the thread that will later run it.
  bool on_main() {
    std::lock_guard lock(mutex_);
    return running_ && std::this_thread::get_id() == main_;
  }
  std::function<void()> reopen() {
    std::lock_guard lock(mutex_);
    return reopen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  std::function<void()> reopen_;
  std::thread::id main_;
  bool running_ = false;
  bool stopped_ = false;
};

// One look of the status item, compared as a pair: a changed image with the old tool tip counts as
// a different look.
struct Shown {
  std::string image;  // file name without extension
  std::string tooltip;
  bool operator==(const Shown&) const = default;
};

class FakeStatusItem : public tray::StatusItem {
 public:
  explicit FakeStatusItem(FakeApplication& application) : application_(application) {}
  void show(const fs::path& image, const std::string& tooltip) override {
    EXPECT_TRUE(application_.on_main());
    std::lock_guard lock(mutex_);
    // Only a look that differs from the last one is recorded, so repeated refreshes do not
    // lengthen the history, while a look that returns after another is recorded again.
    if (shown_.empty() || !(shown_.back() == Shown{image.stem().string(), tooltip}))
      shown_.push_back({image.stem().string(), tooltip});
    changed_.notify_all();
  }
  void set_menu(const std::vector<tray::StatusMenuEntry>& entries, std::function<void(std::size_t)> chosen) override {
    EXPECT_TRUE(application_.on_main());
    std::lock_guard lock(mutex_);
    entries_ = entries;
    chosen_ = std::move(chosen);
    changed_.notify_all();
  }

  // Chooses the entry with `text` on the main run loop, as a click would.
  void choose(const std::string& text) {
    // The entry is looked up inside the task, not by the caller, so a menu set by a task queued
    // earlier is already in place. A text that matches nothing gives an index equal to the number
    // of entries.
    application_.schedule(0ms, [this, text] {
      std::function<void(std::size_t)> chosen;
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        while (index < entries_.size() && entries_[index].text != text) ++index;
        // Copied under the lock and called after it is released, so that the action can reach
        // show() or set_menu() without locking the mutex twice.
        chosen = chosen_;
      }
      ASSERT_TRUE(chosen) << "no menu";
      chosen(index);
    });
  }
  // The condition runs with mutex_ held, so it must read shown_ and entries_ directly; calling
  // shown() or entries() there would lock the mutex again. Returns false if the condition still
  // fails at the time limit.
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, condition);
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<tray::StatusMenuEntry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // For wait_for's conditions, which run under the lock.
  std::vector<Shown> shown_;
  std::vector<tray::StatusMenuEntry> entries_;

 private:
  FakeApplication& application_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(std::size_t)> chosen_;
};

class FakeCenter : public alerts::NotificationCenter {
 public:
  void set_delegate(alerts::MacosPresenter* delegate) override { delegate_ = delegate; }
  // Answers before it returns, on the caller's thread, so no test has to wait for a permission
  // prompt.
  void request_authorization(std::function<void(bool, bool)> done) override { done(true, false); }
  void add(const alerts::NotificationRequest& request, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex_);
      added_.push_back(request);
    }
    // Called outside the lock, so the callback may add another request or read added().
    done(false);
  }
  std::vector<alerts::NotificationRequest> added() {
    std::lock_guard lock(mutex_);
    return added_;
  }
  // Atomic because the test thread reads it without mutex_ while the tray is running.
  std::atomic<alerts::MacosPresenter*> delegate_{nullptr};

 private:
  std::mutex mutex_;
  std::vector<alerts::NotificationRequest> added_;
};

// Non-owning pointers to the fakes, valid only while the facility that took them over keeps them
// alive.
struct Natives {
  FakeApplication* application;
  FakeStatusItem* item;
  FakeCenter* center;
};

std::unique_ptr<tray::StatusBarFacility> facility_with(Natives& natives) {
  auto application = std::make_unique<FakeApplication>();
  auto item = std::make_unique<FakeStatusItem>(*application);
  auto center = std::make_unique<FakeCenter>();
  // The pointers are taken before the moves below, which leave the local unique_ptrs empty.
  natives = {application.get(), item.get(), center.get()};
  return std::make_unique<tray::StatusBarFacility>(std::move(application), std::move(item), std::move(center));
}

const fs::path kBranding = fs::path(ZELOR_SOURCE_DIR) / "resources" / "static" / "branding";

}  // namespace

TEST(StatusBarFacility, TheTrayOnTheStatusItem) {
  testing::TempDir dir;
  testing::ScopedDatabase db(dir / "monitor_bug.db");
  testing::DashboardStandIn dashboard;
  Natives natives{};
  auto facility = facility_with(natives);
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  tray::TrayConfig config{
      .url = dashboard.url(),
      .base_dir = dir.path(),
      .branding_dir = kBranding,
      .dashboard_command = {"/bin/false"},
      .facility = facility.get(),
      .open_url =
          [&](const std::string& url) {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
          },
      .version = "3.1.4",
      .system = platform::System::kMacos,
      .packaged = true,
      .health_period = 200ms,
  };
  alerts::enqueue_notification("PIX detectado", "Ana: pix agora", platform::Env::real().wall_seconds());
  testing::TrayRun run(config);
  FakeStatusItem& item = *natives.item;

  // First look, then the healthy one the indicator sets from its thread
  // (image and tool tip are two changes: a mixed look may pass between).
  const Shown healthy{"tray-active", "Zelor Fenwa — Monitorando"};
  const Shown unhealthy{"tray-inactive", "Zelor Fenwa — Parado, desconectado ou com erro"};
  EXPECT_TRUE(item.wait_for([&] { return !item.shown_.empty() && item.shown_.back() == healthy; }));
  dashboard.set(testing::DashboardStandIn::kUnhealthy);
  EXPECT_TRUE(item.wait_for([&] { return item.shown_.back() == unhealthy; }));

  // Seven entries, separators between; the version label chooses nothing.
  ASSERT_TRUE(item.wait_for([&] { return !item.entries_.empty(); }));
  auto entries = item.entries();
  ASSERT_EQ(13u, entries.size());
  for (std::size_t i = 1; i < entries.size(); i += 2) EXPECT_TRUE(entries[i].separator) << i;
  EXPECT_EQ("Abrir Zelor Fenwa", entries[0].text);
  EXPECT_EQ("Versão 3.1.4", entries[10].text);
  EXPECT_FALSE(entries[10].enabled);
  EXPECT_TRUE(entries[12].enabled);

  // The presenter runs on the facility's centre and main run loop.
  ASSERT_TRUE(testing::eventually([&] { return !natives.center->added().empty(); }));
  EXPECT_EQ("PIX detectado", natives.center->added()[0].title);
  EXPECT_TRUE(natives.center->added()[0].sound);
  EXPECT_NE(nullptr, natives.center->delegate_.load());

  item.choose("Versão 3.1.4");
  item.choose("Suporte");
  item.choose("Abrir Zelor Fenwa");
  // Opening the application again shows the dashboard as well.
  ASSERT_TRUE(natives.application->reopen());
  natives.application->schedule(0ms, natives.application->reopen());
  auto opened_now = [&] {
    std::lock_guard lock(opened_mutex);
    return opened;
  };
  ASSERT_TRUE(testing::eventually([&] { return opened_now().size() == 3; })) << opened_now().size();
  EXPECT_EQ((std::vector<std::string>{std::string(tray::SUPPORT_URL), dashboard.url(), dashboard.url()}),
            opened_now());

  item.choose("Sair");
  EXPECT_TRUE(run.wait_end(10s));
  EXPECT_EQ(1, dashboard.quits());
}

// Nothing reaches the status item before the loop runs, nor off its
// thread; each task shows the latest look, and stop() from another thread
// ends the loop.
TEST(StatusBarFacility, ChangesWaitForTheMainRunLoop) {
  Natives natives{};
  auto facility = facility_with(natives);
  auto inactive = facility->load_image(kBranding / "tray-inactive.png");
  auto icon = facility->create_icon("zelor-fenwa", inactive, "Zelor Fenwa");
  // Creating the icon may only queue its first look. A direct call would show up here and would
  // also fail the item's thread check.
  EXPECT_TRUE(natives.item->shown().empty());
  // Queued after the icon's own first task, so that look has already been shown when this one
  // runs.
  natives.application->schedule(0ms, [&] {
    EXPECT_EQ((std::vector<Shown>{{"tray-inactive", "Zelor Fenwa"}}), natives.item->shown());
    // Joining this thread inside a task keeps the loop busy until both changes and the stop are
    // queued. The tasks that follow then find image and title already changed, so no look with the
    // new image and the old title is shown.
    std::thread other([&] {
      icon->set_image(facility->load_image(kBranding / "tray-active.png"));
      icon->set_title("Zelor Fenwa — Monitorando");
      icon->stop();
    });
    other.join();
  });
  icon->run();
  // Two looks for three settings: the image and title changes collapse into one, since the second
  // refresh repeats the same look.
  EXPECT_EQ((std::vector<Shown>{{"tray-inactive", "Zelor Fenwa"}, {"tray-active", "Zelor Fenwa — Monitorando"}}),
            natives.item->shown());
}

// A failing action stays inside its menu entry; the loop goes on.
TEST(StatusBarFacility, AFailingMenuActionLeavesTheLoopRunning) {
  Natives natives{};
  auto facility = facility_with(natives);
  auto icon = facility->create_icon("zelor-fenwa", facility->load_image(kBranding / "tray-inactive.png"), "Zelor Fenwa");
  icon->set_menu({{.text = "Falha", .handler = [] { throw std::runtime_error("no browser"); }},
                  {.separator = true},
                  {.text = "Sair", .handler = [&] { icon->stop(); }}});
  // Both choices are queued before the loop starts. The fake loop catches nothing, so an exception
  // escaping from the first entry would leave run() and the second would never stop it.
  natives.item->choose("Falha");
  natives.item->choose("Sair");
  icon->run();
  EXPECT_EQ(3u, natives.item->entries().size());
}

TEST(StatusBarFacility, ImagesAreCheckedPngFiles) {
  tray::TrayImage image = tray::png_image(kBranding / "tray-active.png");
  EXPECT_EQ(64, image.width);
  EXPECT_EQ(64, image.height);
  EXPECT_EQ(kBranding / "tray-active.png", image.source);

  testing::TempDir dir;
  // Longer than a header and named .png, so it must be refused for its content, not for its length
  // or name.
  testing::write_file(dir / "not.png", "GIF89a and more bytes than a header");
  for (const fs::path& path : {dir / "missing.png", dir / "not.png", kBranding / "tray-active.svg"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(tray::png_image(path), std::runtime_error);
  }
}

}  // namespace zf
