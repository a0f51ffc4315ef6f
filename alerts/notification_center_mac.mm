// The macOS notification centre and main run loop behind the presenter's
// interfaces (notification_presenter.h). Not written yet: both factories
// answer null, so the tray records the notifications as unavailable. The
// real ones forward to UNUserNotificationCenter and the main dispatch queue
// and nothing more; every decision stays in the C++ presenter. A reviewer on
// a Mac checks that the delegate's callbacks reach the presenter from any
// thread and that no object outlives the tray.
#include "alerts/notification_presenter.h"

namespace zf::alerts {

std::unique_ptr<NotificationCenter> system_notification_center() { return nullptr; }
std::unique_ptr<MainRunLoop> system_main_run_loop() { return nullptr; }

}  // namespace zf::alerts
