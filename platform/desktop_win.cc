#include "platform/desktop.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/utf16_win.h"

namespace zf::platform {

// MessageBeep queues the sound and returns; its answer is what the caller
// reports. It runs on a thread of its own because a busy sound service can
// hold it: a beep not answered within a second is taken as sounding.
bool play_information_sound() {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> played = answer->get_future();
  try {
    std::thread([answer] { answer->set_value(MessageBeep(MB_ICONASTERISK) != FALSE); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (played.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return true;
  return played.get();
}

bool url_scheme_registered(std::string_view scheme) {
  std::wstring key_name = platform::widen(scheme) + L"\\shell\\open\\command";
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key_name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool show_message_box(const std::string& title, const std::string& text) {
  // In front of the browser and Explorer: the tray has no window of its own
  // that the user would be looking at.
  return MessageBoxW(nullptr, platform::widen(text).c_str(), platform::widen(title).c_str(),
                     MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST) != 0;
}

bool shell_open(const std::string& target) {
  // The handler of a link may be a shell extension, which needs COM on the
  // calling thread; the dashboard's request threads have none of their own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result = ShellExecuteW(nullptr, L"open", platform::widen(target).c_str(), nullptr, nullptr,
                                   SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // Above 32 is success; the value is no real handle.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace zf::platform
