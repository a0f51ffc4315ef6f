#include "alerts/native_notifications.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

#include "storage/settings_keys.h"
#include "storage/storage.h"

namespace zf::native_notifications {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1000);

std::string new_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// "1" or no row is on; anything else, the empty text included, is off.
bool setting_on(std::string_view key, std::string_view default_value) {
  return storage::get_setting(key, default_value) == "1";
}

bool notifications_on() { return setting_on(settings::kNativeEnabled, settings::kNativeEnabledDefault); }
bool sound_on() { return setting_on(settings::kNativeSound, settings::kNativeSoundDefault); }

// The status is a trace for people; failing to write it changes nothing.
void record_status(std::string_view status) noexcept {
  try {
    storage::set_setting(settings::kNativeNotificationStatus, status);
  } catch (...) {
  }
}

void name_this_thread(const char* name) {
#ifdef __linux__
  std::string shortened(name, 0, 15);  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), shortened.c_str());
#else
  (void)name;
#endif
}

}  // namespace

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool desktop_notification(std::string_view title, std::string_view body, platform::System system,
                          std::ostream& out, double now) {
  if (system == platform::System::kWindows || system == platform::System::kMacos)
    return enqueue_notification(title, body, now);
  out << '\n' << title << '\n' << body << '\n' << std::endl;
  return true;
}

bool desktop_notification(std::string_view title, std::string_view body) {
  return desktop_notification(title, body, platform::current_system(), std::cout, epoch_seconds());
}

bool enqueue_notification(std::string_view title, std::string_view body, double now) {
  if (!notifications_on()) return true;
  storage::ClosingConnection connection = storage::connect();
  SQLite::Statement stale = connection.prepare("DELETE FROM native_notifications WHERE created_at < ?");
  stale.bind(1, now - kMaxAgeSeconds);
  stale.exec();
  SQLite::Statement insert =
      connection.prepare("INSERT INTO native_notifications(id, title, body, created_at) VALUES(?, ?, ?, ?)");
  insert.bind(1, new_id());
  insert.bind(2, std::string(title));
  insert.bind(3, std::string(body));
  insert.bind(4, now);
  insert.exec();
  return true;
}

bool enqueue_notification(std::string_view title, std::string_view body) {
  return enqueue_notification(title, body, epoch_seconds());
}

std::vector<Notification> take_notifications(double now) {
  std::vector<Notification> taken;
  {
    storage::ClosingConnection connection = storage::connect();
    // The write lock comes first: a second taker waits here and then finds
    // the rows gone. Run directly: the block would open a plain BEGIN first.
    connection.db().exec("BEGIN IMMEDIATE");
    SQLite::Statement rows = connection.prepare(
        "SELECT id, title, body, created_at FROM native_notifications ORDER BY created_at ASC, rowid ASC");
    while (rows.executeStep()) {
      taken.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getString(), rows.getColumn(2).getString(),
                       rows.getColumn(3).getDouble()});
    }
    connection.exec("DELETE FROM native_notifications");
  }
  if (!notifications_on()) return {};
  std::erase_if(taken, [&](const Notification& n) { return n.created_at < now - kMaxAgeSeconds; });
  return taken;
}

std::vector<Notification> take_notifications() { return take_notifications(epoch_seconds()); }

// ---------------------------------------------------------------------------
// Windows

void windows_notification_pass(BalloonIcon& icon, double now) {
  try {
    for (const Notification& n : take_notifications(now)) {
      icon.notify(n.body, n.title);
      record_status("ready");
    }
  } catch (...) {
    record_status("delivery_failed");
  }
}

void run_windows_notifications(BalloonIcon& icon, const StopFlag& stopping, const Clock& clock) {
  while (!stopping.wait_for(kPollInterval)) windows_notification_pass(icon, clock());
}

void start_windows_notifications(std::shared_ptr<BalloonIcon> icon, std::shared_ptr<const StopFlag> stopping) {
  std::thread([icon = std::move(icon), stopping = std::move(stopping)] {
    name_this_thread("windows-notifications");
    run_windows_notifications(*icon, *stopping);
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
      bool sound = sound_on();
      for (const Notification& n : taken) {
        center_.add({n.id, n.title, n.body, sound}, [](bool failed) {
          if (failed) record_status("delivery_failed");
        });
      }
    }
  } catch (...) {
    record_status("delivery_failed");
  }
  loop_.schedule(kPollInterval, next);
}

unsigned MacosPresenter::presentation_options() const {
  unsigned options = kPresentBanner | kPresentList;
  try {
    if (sound_on()) options |= kPresentSound;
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
    record_status(allowed ? "ready" : "permission_denied");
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

}  // namespace zf::native_notifications
