// A tray facility for tests: records every look the icon takes and the
// menu it was given; run() blocks until stop(). A tray run goes on a
// thread of its own (TrayRun) so the test can click the menu meanwhile.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/env.h"
#include "storage/storage.h"
#include "tray/tray_facility.h"
#include "tray/zelor_tray.h"
#include "tests/test_support.h"

namespace zf::testing {

struct Look {
  std::string image;  // file name without extension
  std::string title;
  bool operator==(const Look&) const = default;
};

class FakeIcon : public tray::TrayIcon {
 public:
  explicit FakeIcon(Look first) { looks_.push_back(std::move(first)); }

  void set_image(const tray::TrayImage& image) override {
    std::lock_guard lock(mutex_);
    pending_image_ = image.source.stem().string();
  }
  // The indicator sets the image, then the title: one look per title.
  void set_title(const std::string& title) override {
    std::lock_guard lock(mutex_);
    looks_.push_back({pending_image_, title});
    changed_.notify_all();
  }
  void set_menu(std::vector<tray::MenuItem> items) override {
    std::lock_guard lock(mutex_);
    menu_ = std::move(items);
    changed_.notify_all();
  }
  void run() override {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

  std::vector<Look> looks() {
    std::lock_guard lock(mutex_);
    return looks_;
  }
  std::vector<tray::MenuItem> menu() {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  // Waits for the loop to run (the menu is set by then).
  bool wait_running(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return running_; });
  }
  bool wait_looks(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return looks_.size() >= count; });
  }
  // Runs the handler of the item labelled `text`, as a click would.
  void click(const std::string& text) {
    for (auto& item : menu())
      if (item.text == text && item.handler) return item.handler();
    ADD_FAILURE() << "no menu item " << text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Look> looks_;
  std::string pending_image_;
  std::vector<tray::MenuItem> menu_;
  bool running_ = false;
  bool stopped_ = false;
};

class FakeFacility : public tray::TrayFacility {
 public:
  bool available() override { return true; }
  tray::TrayImage load_image(const std::filesystem::path& path) override {
    if (!std::filesystem::exists(path)) throw std::runtime_error("missing " + path.string());
    return {path, 1, 1, {0, 0, 0, 0}};
  }
  std::unique_ptr<tray::TrayIcon> create_icon(const std::string& name, const tray::TrayImage& image,
                                              const std::string& title) override {
    EXPECT_EQ("zelor-fenwa", name);
    auto icon = std::make_shared<FakeIcon>(Look{image.source.stem().string(), title});
    std::lock_guard lock(mutex_);
    icon_ = icon;
    created_.notify_all();
    return std::make_unique<Forwarding>(icon);
  }
  // The icon of the run, once created (null after the limit); it outlives
  // the run.
  FakeIcon* icon(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    created_.wait_for(lock, limit, [this] { return icon_ != nullptr; });
    return icon_.get();
  }

 private:
  // What the tray owns; the icon itself stays readable after the run.
  class Forwarding : public tray::TrayIcon {
   public:
    explicit Forwarding(std::shared_ptr<FakeIcon> icon) : icon_(std::move(icon)) {}
    void set_image(const tray::TrayImage& image) override { icon_->set_image(image); }
    void set_title(const std::string& title) override { icon_->set_title(title); }
    void set_menu(std::vector<tray::MenuItem> items) override { icon_->set_menu(std::move(items)); }
    void run() override { icon_->run(); }
    void stop() override { icon_->stop(); }

   private:
    std::shared_ptr<FakeIcon> icon_;
  };

  std::mutex mutex_;
  std::condition_variable created_;
  std::shared_ptr<FakeIcon> icon_;
};

// The tray's store is `path` (through ZELOR_DB_PATH) while this lives.
class ScopedDatabase {
 public:
  explicit ScopedDatabase(const std::filesystem::path& path) {
    testing::set_env("ZELOR_DB_PATH", path);
    storage::reset_db_path_for_testing();
    storage::init_db();
  }
  ~ScopedDatabase() {
    testing::unset_env("ZELOR_DB_PATH");
    storage::reset_db_path_for_testing();
  }
};

// The messages of the system events of `type` in the store at `path`,
// oldest first.
inline std::vector<std::string> event_messages(const std::filesystem::path& path, const std::string& type) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT message FROM system_events WHERE event_type = ? ORDER BY id");
  query.bind(1, type);
  std::vector<std::string> messages;
  while (query.executeStep()) messages.push_back(query.getColumn(0).getString());
  return messages;
}

// Both icon images, as files in `dir`.
inline std::filesystem::path write_branding(const std::filesystem::path& dir) {
  for (const char* name : {"tray-active.png", "tray-inactive.png"}) write_file(dir / name, "png");
  return dir;
}

// A dashboard stand-in whose /status answer the test switches.
class DashboardStandIn {
 public:
  enum Mode { kHealthy, kUnhealthy, kServerError, kNotJson };

  DashboardStandIn() {
    server_.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
      ++status_requests_;
      switch (mode_.load()) {
        case kHealthy: res.set_content(R"({"running": true, "monitor_connected": true, "monitor_error": ""})", "application/json"); break;
        case kUnhealthy: res.set_content(R"({"running": true, "monitor_connected": false, "monitor_error": ""})", "application/json"); break;
        case kServerError: res.status = 500; res.set_content(R"({"running": true, "monitor_connected": true})", "application/json"); break;
        case kNotJson: res.set_content("ok", "text/plain"); break;
      }
    });
    server_.Post("/sistema/sair", [this](const httplib::Request&, httplib::Response& res) {
      ++quits_;
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~DashboardStandIn() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void set(Mode mode) { mode_ = mode; }
  int status_requests() const { return status_requests_; }
  int quits() const { return quits_; }

 private:
  httplib::Server server_;
  std::atomic<Mode> mode_{kHealthy};
  std::atomic<int> status_requests_{0};
  std::atomic<int> quits_{0};
  int port_ = 0;
  std::thread thread_;
};

// One tray run on its own thread; the destructor waits for its end.
class TrayRun {
 public:
  explicit TrayRun(tray::TrayConfig config, platform::Env& env = platform::Env::real())
      : thread_([this, &env, config = std::move(config)] {
          try {
            status_ = tray::run_tray(env, config);
          } catch (const std::exception& error) {
            ADD_FAILURE() << "run_tray threw " << error.what();
          }
          std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
        }) {}
  ~TrayRun() {
    if (thread_.joinable()) thread_.join();
  }
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  std::optional<int> status_;
  std::thread thread_;
};

}  // namespace zf::testing
