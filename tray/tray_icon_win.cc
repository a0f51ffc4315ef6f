// The Windows tray icon: a notification-area icon (Shell_NotifyIconW) of a
// hidden window, its menu from TrackPopupMenu, and the window's message
// loop as the tray's main loop. Until it is written there is no icon, and
// the tray runs its fallback without one.
#include "tray/tray_facility.h"

namespace zf::tray {

std::unique_ptr<TrayFacility> system_tray_facility() { return nullptr; }

}  // namespace zf::tray
