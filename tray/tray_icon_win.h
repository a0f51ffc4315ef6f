// The Windows tray icon: a notification-area icon of a hidden window that
// lives on a thread of its own. Every change reaches that thread as a posted
// message; menu actions come back to the thread that runs the icon's loop.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/env.h"
#include "tray/tray_facility.h"

namespace zf::tray {

// Every Shell_NotifyIconW call of the icon goes through this, on the
// window's thread; a test observes the calls, or refuses them.
using ShellNotify = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
BOOL real_shell_notify(DWORD message, NOTIFYICONDATAW* data);

// The facility, with `notify` in place of Shell_NotifyIconW. available()
// adds the icon. At login the shell may not be ready yet: a refused icon is
// asked for again after each of kAddRetryDelays (waited through `env`), and
// at once when the shell announces itself ("TaskbarCreated"). When every
// try is refused (no notification area, no display) there is no facility
// and the tray runs without an icon.
std::unique_ptr<TrayFacility> windows_tray_facility(ShellNotify notify, platform::Env& env);
inline constexpr std::chrono::milliseconds kAddRetryDelays[] = {
    std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
    std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(32)};

// The message the icon's callbacks arrive with, and its one icon id.
inline constexpr UINT kIconMessage = WM_APP + 1;
inline constexpr UINT kIconId = 1;
// Menu item i (separators included) has the command id kFirstCommand + i.
inline constexpr UINT kFirstCommand = 100;

// The popup menu of `items`, owned by the caller (DestroyMenu).
HMENU make_popup_menu(const std::vector<MenuItem>& items);

}  // namespace zf::tray
