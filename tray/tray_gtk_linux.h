// The Linux tray icon: an Ayatana AppIndicator with a GTK 3 menu, images
// loaded with GdkPixbuf. Changes made from other threads are carried over
// to the GTK main loop.
#pragma once

#include <memory>
#include <string>

#include "tray/tray_facility.h"

namespace zf::tray {

// The GTK facility itself. available() initialises GTK (main thread) and
// asks for a tray host: a StatusNotifierWatcher on the session bus or an
// XEmbed tray manager on the X display.
std::unique_ptr<TrayFacility> gtk_tray_facility(platform::Env& env);

// Runs the handler of the menu item labelled `text` on the GTK main loop,
// as a click on it would; false when the icon is not a GTK one or has no
// such item. For the smoke test of the real icon.
bool activate_gtk_menu_item(TrayIcon& icon, const std::string& text);

// The icon name and title the indicator shows now (read on any thread).
struct GtkIconState {
  std::string icon_name;
  std::string title;
};
GtkIconState gtk_icon_state(TrayIcon& icon);

}  // namespace zf::tray
