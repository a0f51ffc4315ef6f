// The desktop notification channel: a short-lived queue in the shared
// database that the monitor fills and the tray drains every second, and the
// presenters that show what the tray takes (a tray balloon on Windows, the
// notification centre on macOS). Elsewhere the monitor prints instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/notification_presenter.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "storage/notifications_store.h"

namespace zf::alerts {

// A queued notification older than this is never shown.
inline constexpr double kMaxAgeSeconds = 60.0;

// id: 32 lower-case hex digits of a random UUID; created_at: seconds since
// the epoch.
using Notification = storage::QueuedNotification;

// Wall-clock seconds since the epoch, with fraction.
using Clock = std::function<double()>;

// The monitor's entry to the channel. Windows and macOS: queues (for the
// tray); any other system: writes an empty line, the title, the body and an
// empty line to `out`. True when handed on; database failures propagate.
bool desktop_notification(platform::Env& env, std::string_view title, std::string_view body);
bool desktop_notification(std::string_view title, std::string_view body, platform::System system,
                          std::ostream& out, double now);

// Queues one notification made at `now`, after deleting rows older than the
// maximum age, in one transaction. With native_enabled off, queues nothing.
// Always true; database failures propagate.
bool enqueue_notification(std::string_view title, std::string_view body, double now);

// Empties the queue under an immediate transaction, so each row reaches one
// taker only, and returns the rows at most the maximum age old at `now`,
// oldest first; nothing when native_enabled is off.
std::vector<Notification> take_notifications(double now);

// Windows presenter. One pass: shows every taken row as a balloon, in order,
// recording "ready" after each; any failure records "delivery_failed" and
// drops the rest of the pass.
void windows_notification_pass(BalloonIcon& icon, double now);
// Passes once a second until `stopping` is set (the thread's whole life).
void run_windows_notifications(BalloonIcon& icon, const StopFlag& stopping, const Clock& clock);
// Starts the loop on a detached thread "windows-notifications", on the
// clock of `env` (which outlives the thread); returns at once.
void start_windows_notifications(std::shared_ptr<BalloonIcon> icon, std::shared_ptr<const StopFlag> stopping,
                                 platform::Env& env);

// Presentation options for a notification shown while the tray is frontmost.
enum PresentationOption : unsigned { kPresentBanner = 1, kPresentList = 2, kPresentSound = 4 };

// The macOS presenter and the notification centre's delegate. Everything but
// the authorization answer runs on the main run loop.
class MacosPresenter : public std::enable_shared_from_this<MacosPresenter> {
 public:
  enum class Permission { kUndecided, kAllowed, kDenied };

  MacosPresenter(NotificationCenter& center, MainRunLoop& loop, std::function<void()> open_dashboard,
                 std::shared_ptr<const StopFlag> stopping, Clock clock);
  Permission permission() const { return permission_.load(); }
  // One poll; schedules the next one a second later until `stopping` is set.
  void poll();
  // willPresentNotification: banner and list, plus sound when native_sound is on.
  unsigned presentation_options() const;
  // didReceiveNotificationResponse.
  void notification_response(const std::string& action, const std::string& default_action,
                             const std::function<void()>& completion);

 private:
  friend std::shared_ptr<MacosPresenter> start_macos_notifications(NotificationCenter&, MainRunLoop&,
                                                                   std::function<void()>,
                                                                   std::shared_ptr<const StopFlag>, Clock);
  NotificationCenter& center_;
  MainRunLoop& loop_;
  std::function<void()> open_dashboard_;
  std::shared_ptr<const StopFlag> stopping_;
  Clock clock_;
  std::atomic<Permission> permission_{Permission::kUndecided};
};

// On the main thread, before its run loop starts: becomes the centre's
// delegate, asks for permission and schedules the first poll. The caller
// keeps the result alive while the tray runs.
std::shared_ptr<MacosPresenter> start_macos_notifications(NotificationCenter& center, MainRunLoop& loop,
                                                          std::function<void()> open_dashboard,
                                                          std::shared_ptr<const StopFlag> stopping,
                                                          Clock clock);

// The user answered a notification: opens the dashboard when `action` is the
// default one, then always calls `completion`; a failure to open is rethrown
// after it.
void notification_clicked(std::string_view action, std::string_view default_action,
                          const std::function<void()>& open_dashboard, const std::function<void()>& completion);

}  // namespace zf::alerts
