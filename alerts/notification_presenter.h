// What the desktop notification presenters need from the tray and from the
// system: the tray's stop flag, the tray icon's balloon (Windows), and the
// notification centre and main run loop (macOS). The tray passes the real
// ones; tests pass fakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/stop_flag.h"

namespace zf::alerts {

class MacosPresenter;

// The tray's stop flag: set once, awaited with a time-out by any thread.
using platform::StopFlag;

// The tray icon, as the Windows presenter sees it. notify() throws when the
// balloon cannot be shown.
class BalloonIcon {
 public:
  virtual ~BalloonIcon() = default;
  virtual void notify(const std::string& text, const std::string& title) = 0;
};

// One notification request for the macOS notification centre, delivered at
// once (no trigger).
struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  bool sound = false;  // the default notification sound
};

// UNUserNotificationCenter, as the macOS presenter uses it. Its callbacks may
// run on any thread.
class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Makes `delegate` (a ZelorNotificationDelegate around it) the centre's
  // delegate; the centre does not keep it alive.
  virtual void set_delegate(MacosPresenter* delegate) = 0;
  // Asks for alert and sound permission; `done(granted, failed)`.
  virtual void request_authorization(std::function<void(bool granted, bool failed)> done) = 0;
  // Adds a request; `done(failed)` once the centre took or refused it.
  virtual void add(const NotificationRequest& request, std::function<void(bool failed)> done) = 0;
};

// The tray's main run loop (macOS): tasks run there, in order, after `delay`.
class MainRunLoop {
 public:
  virtual ~MainRunLoop() = default;
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace zf::alerts
