// The queue is the only link from the monitor to the tray, which may not be
// running: a notification waits in the shared database, and one older than
// a minute is dropped rather than shown late. The switch is read at both
// ends: off when queueing, nothing is queued; off when taking, the queue is
// still emptied but nothing is shown. A take empties the whole queue at
// once, so each row reaches one presenter. A pass that fails records
// "delivery_failed" and drops the rest of its rows instead of retrying: a
// retried notification would arrive late and could show twice. On macOS
// nothing is taken until the user answers the permission prompt, so what is
// still young enough shows once permission comes.
#include "alerts/native_notifications.h"

#include <openssl/rand.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "platform/text.h"
#include "platform/thread_name.h"
#include "storage/notifications_store.h"
#include "storage/settings_store.h"

namespace zf::alerts {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);

std::string new_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return platform::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}


}  // namespace

bool desktop_notification(std::string_view title, std::string_view body, platform::System system,
                          std::ostream& out, double now) {
  if (system == platform::System::kWindows || system == platform::System::kMacos)
    return enqueue_notification(title, body, now);
  out << '\n' << title << '\n' << body << '\n' << std::endl;
  return true;
}

bool desktop_notification(platform::Env& env, std::string_view title, std::string_view body) {
  return desktop_notification(title, body, env.system(), std::cout, env.wall_seconds());
}

bool enqueue_notification(std::string_view title, std::string_view body, double now) {
  if (!storage::native_notifications_on()) return true;
  storage::enqueue_notification({new_id(), std::string(title), std::string(body), now}, now - kMaxAgeSeconds);
  return true;
}

std::vector<Notification> take_notifications(double now) {
  std::vector<Notification> taken = storage::take_all_notifications();
  if (!storage::native_notifications_on()) return {};
  std::erase_if(taken, [&](const Notification& n) { return n.created_at < now - kMaxAgeSeconds; });
  return taken;
}

// ---------------------------------------------------------------------------
// Windows

void windows_notification_pass(BalloonIcon& icon, double now) {
  try {
    for (const Notification& n : take_notifications(now)) {
      icon.notify(n.body, n.title);
      storage::record_notification_status("ready");
    }
  } catch (...) {
    storage::record_notification_status("delivery_failed");
  }
}

void run_windows_notifications(BalloonIcon& icon, const StopFlag& stopping, const Clock& clock) {
  while (!stopping.wait_for(kPollInterval)) windows_notification_pass(icon, clock());
}

void start_windows_notifications(std::shared_ptr<BalloonIcon> icon, std::shared_ptr<const StopFlag> stopping,
                                 platform::Env& env) {
  std::thread([icon = std::move(icon), stopping = std::move(stopping), &env] {
    platform::name_this_thread("windows-notifications");
    run_windows_notifications(*icon, *stopping, [&env] { return env.wall_seconds(); });
  }).detach();
}

// ---------------------------------------------------------------------------
// macOS

MacosPresenter::MacosPresenter(NotificationCenter& center, MainRunLoop& loop, std::function<void()> open_dashboard,
                               std::shared_ptr<const StopFlag> stopping, Clock clock)
    : center_(center),
      loop_(loop),
      open_dashboard_(std::move(open_dashboard)),
      stopping_(std::move(stopping)),
      clock_(std::move(clock)) {}

void MacosPresenter::poll() {
  if (stopping_->is_set()) return;
  auto self = shared_from_this();
  auto next = [self] { self->poll(); };
  // Before the user answers the prompt the queue stays as it is, so what is
  // still young enough shows once permission comes.
  if (permission() == Permission::kUndecided) {
    loop_.schedule(kPollInterval, next);
    return;
  }
  try {
    std::vector<Notification> taken = take_notifications(clock_());
    if (permission() == Permission::kAllowed) {
      bool sound = storage::native_sound_on();
      for (const Notification& n : taken) {
        center_.add({n.id, n.title, n.body, sound}, [](bool failed) {
          if (failed) storage::record_notification_status("delivery_failed");
        });
      }
    }
  } catch (...) {
    storage::record_notification_status("delivery_failed");
  }
  loop_.schedule(kPollInterval, next);
}

unsigned MacosPresenter::presentation_options() const {
  unsigned options = kPresentBanner | kPresentList;
  try {
    if (storage::native_sound_on()) options |= kPresentSound;
  } catch (...) {
    // An unreadable setting still lets the notification show.
  }
  return options;
}

void MacosPresenter::notification_response(const std::string& action, const std::string& default_action,
                                           const std::function<void()>& completion) {
  auto self = shared_from_this();
  notification_clicked(
      action, default_action, [self] { self->loop_.schedule(std::chrono::milliseconds(0), self->open_dashboard_); },
      completion);
}

std::shared_ptr<MacosPresenter> start_macos_notifications(NotificationCenter& center, MainRunLoop& loop,
                                                          std::function<void()> open_dashboard,
                                                          std::shared_ptr<const StopFlag> stopping, Clock clock) {
  auto presenter =
      std::make_shared<MacosPresenter>(center, loop, std::move(open_dashboard), std::move(stopping), std::move(clock));
  center.set_delegate(presenter.get());
  presenter->permission_ = MacosPresenter::Permission::kUndecided;
  std::weak_ptr<MacosPresenter> weak = presenter;
  center.request_authorization([weak](bool granted, bool failed) {
    auto self = weak.lock();
    if (!self) return;
    bool allowed = granted && !failed;
    self->permission_ = allowed ? MacosPresenter::Permission::kAllowed : MacosPresenter::Permission::kDenied;
    storage::record_notification_status(allowed ? "ready" : "permission_denied");
  });
  loop.schedule(std::chrono::milliseconds(0), [presenter] { presenter->poll(); });
  return presenter;
}

void notification_clicked(std::string_view action, std::string_view default_action,
                          const std::function<void()>& open_dashboard, const std::function<void()>& completion) {
  std::exception_ptr failure;
  if (action == default_action) {
    try {
      open_dashboard();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  completion();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zf::alerts
