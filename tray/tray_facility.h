// What the tray needs from the system's tray icon facility: PNG loading,
// an icon with image, title and menu, and its loop on the main thread; on
// macOS also the application's notification centre, main run loop and
// reopen call. The real ones: tray_gtk_linux.h, tray_icon_win.h, and
// status_bar_facility.h over the .mm files on macOS; tests pass a fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/notification_presenter.h"
#include "platform/env.h"

namespace zf::tray {

// An image as RGBA, 8 bits per channel, with the file it came from (some
// facilities take the file rather than the pixels).
struct TrayImage {
  std::filesystem::path source;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One menu entry; a separator has no text and no handler.
struct MenuItem {
  std::string text;
  std::function<void()> handler;
  bool is_default = false;  // run when the icon itself is activated
  bool disabled = false;
  bool separator = false;
};

// A running tray icon. set_image and set_title may be called from any
// thread; run() belongs to the main thread and returns once stop() was
// called (stop() may come from a menu handler or any other thread).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_image(const TrayImage& image) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_menu(std::vector<MenuItem> items) = 0;
  virtual void run() = 0;
  virtual void stop() = 0;
  // What the system's own request to end the tray (Windows: its window
  // closed, the session ending) runs, as the menu's "Sair" would; ignored
  // where the system has no such request.
  virtual void on_system_quit(std::function<void()>) {}
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Whether an icon can be shown at all here (a display and a tray host).
  virtual bool available() = 0;
  // Throws std::runtime_error when the file is missing or not an image.
  virtual TrayImage load_image(const std::filesystem::path& path) = 0;
  virtual std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                                const std::string& title) = 0;
  // macOS: the notification centre and main run loop the notification
  // presenter runs on; null where the facility has none.
  virtual alerts::NotificationCenter* notification_center() { return nullptr; }
  virtual alerts::MainRunLoop* main_run_loop() { return nullptr; }
  // macOS: what opening the application again (Finder, Dock) does while the
  // tray runs. Ignored where there is no such call.
  virtual void on_reopen(std::function<void()>) {}
};

// The facility of this system, from its own file, reading the environment
// and waiting through `env`; null where the icon is not built yet.
std::unique_ptr<TrayFacility> system_tray_facility(platform::Env& env);

}  // namespace zf::tray
