// The macOS tray facility as plain C++: what the tray asks of its icon
// becomes calls on two native seams, the status item and the application,
// always on the main run loop. The native ones are the .mm files of this
// folder (status_item_mac.mm, application_mac.mm); tests pass fakes, so
// every decision here runs on any system.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/notification_presenter.h"
#include "tray/tray_facility.h"

namespace zf::tray {

// One line of the status item's menu as the native menu draws it.
struct StatusMenuEntry {
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// NSStatusItem and its NSMenu. Main thread only.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Creates the item on the first call; then replaces its image (drawn in
  // its own colours, not as a template) and its tool tip.
  virtual void show(const std::filesystem::path& image, const std::string& tooltip) = 0;
  // Replaces the menu; choosing entry i calls chosen(i).
  virtual void set_menu(const std::vector<StatusMenuEntry>& entries, std::function<void(std::size_t)> chosen) = 0;
};

// NSApplication as the tray runs it: its loop, and the main queue that
// schedule() (the presenter's MainRunLoop) puts tasks on from any thread.
// Tasks handle their own failures: none may unwind into the run loop.
class MacApplication : public alerts::MainRunLoop {
 public:
  // Whether there is a window server session to run in.
  virtual bool available() = 0;
  // The delegate's applicationShouldHandleReopen:hasVisibleWindows: calls
  // `reopen` and answers yes.
  virtual void set_reopen_handler(std::function<void()> reopen) = 0;
  // Runs the application's loop on the main thread until stop().
  virtual void run() = 0;
  // Main thread: ends run().
  virtual void stop() = 0;
};

// Width and height from a PNG file's header; throws std::runtime_error when
// the file is missing or not a PNG. The pixels stay in the file, which the
// status item reads itself.
TrayImage png_image(const std::filesystem::path& path);

class StatusBarFacility : public TrayFacility {
 public:
  // `center` may be null: the presenter then counts as unavailable.
  StatusBarFacility(std::unique_ptr<MacApplication> application, std::unique_ptr<StatusItem> item,
                    std::unique_ptr<alerts::NotificationCenter> center);
  bool available() override;
  TrayImage load_image(const std::filesystem::path& path) override;
  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                        const std::string& title) override;
  alerts::NotificationCenter* notification_center() override { return center_.get(); }
  alerts::MainRunLoop* main_run_loop() override { return application_.get(); }
  void on_reopen(std::function<void()> reopen) override;

 private:
  std::shared_ptr<MacApplication> application_;
  std::shared_ptr<StatusItem> item_;
  std::unique_ptr<alerts::NotificationCenter> center_;
};

}  // namespace zf::tray
