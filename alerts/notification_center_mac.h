// The native notification centre of notification_center_mac.mm.
#pragma once

#include <memory>

#include "alerts/notification_presenter.h"

namespace zf::alerts {

// Touches UNUserNotificationCenter only at its first use; throws
// std::runtime_error then when the process has no notification centre (a
// program outside an application bundle).
std::unique_ptr<NotificationCenter> native_notification_center();

}  // namespace zf::alerts
