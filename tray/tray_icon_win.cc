// The window is a hidden top-level one rather than a message-only window:
// only top-level windows hear the shell's "TaskbarCreated" broadcast, after
// which the icon must be added again. The window's thread is the only one
// that calls the shell; the icon's loop (run(), on the tray's main thread)
// runs the menu's actions, so a slow action never freezes the icon.
#include "tray/tray_icon_win.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cwctype>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "alerts/notification_presenter.h"
#include "platform/utf16_win.h"
#include "storage/settings_store.h"
#include "tray/balloon_fields.h"

namespace zf::tray {

namespace {

constexpr wchar_t kWindowClass[] = L"ZelorFenwaTrayWindow";
constexpr UINT kWake = WM_APP + 2;  // tasks wait in the window's queue
constexpr std::size_t kTipUnits = 128;  // szTip, with its terminating zero
// Longest wait of the presenter for the window to show one balloon.
constexpr auto kBalloonWait = std::chrono::seconds(5);
// What the end of the session waits for "Sair": Windows ends a process
// that takes longer than about 5 s.
constexpr auto kSessionEndWait = std::chrono::milliseconds(4500);

template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::u16string& text) {
  std::size_t count = std::min(text.size(), N - 1);
  for (std::size_t i = 0; i < count; ++i) field[i] = static_cast<wchar_t>(text[i]);
  field[count] = L'\0';
}

// The icon compiled in under the image's name ("tray-active" is
// TRAY_ACTIVE) at the notification area's size, from the sizes the .ico
// holds; the system's application icon when there is none.
HICON icon_named(std::wstring name) {
  for (wchar_t& c : name) c = c == L'-' ? L'_' : static_cast<wchar_t>(std::towupper(c));
  HANDLE icon = LoadImageW(GetModuleHandleW(nullptr), name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                           GetSystemMetrics(SM_CYSMICON), LR_SHARED);
  return icon ? static_cast<HICON>(icon) : LoadIconW(nullptr, IDI_APPLICATION);
}

class WindowsIcon : public TrayIcon, public alerts::BalloonIcon {
 public:
  explicit WindowsIcon(ShellNotify notify) : notify_(std::move(notify)) {}

  ~WindowsIcon() override {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  // Makes the window and adds the icon with its first look, asking again
  // while the shell refuses it (see windows_tray_facility); false when the
  // window could not be made or every try was refused (the thread has ended
  // then).
  bool start(HICON icon, std::u16string tip, platform::Env& env) {
    icon_ = icon;
    tip_ = std::move(tip);
    std::promise<bool> made;
    std::future<bool> result = made.get_future();
    thread_ = std::thread([this, &made] { loop(made); });
    if (!result.get()) {
      thread_.join();
      return false;
    }
    for (std::chrono::milliseconds delay : kAddRetryDelays) {
      if (shown_.is_set()) return true;
      if (env.wait(shown_, delay)) return true;
      auto added = std::make_shared<std::promise<bool>>();
      std::future<bool> answer = added->get_future();
      if (!post([this, added] { added->set_value(added_ || add()); })) break;
      if (answer.get()) return true;
    }
    if (shown_.is_set()) return true;
    stop();
    thread_.join();
    return false;
  }

  void set_image(const TrayImage& image) override {
    HICON icon = icon_named(image.source.stem().wstring());
    post([this, icon] {
      icon_ = icon;
      modify(NIF_ICON);
    });
  }

  void set_title(const std::string& title) override {
    std::u16string tip = cut_utf16(title, kTipUnits - 1, kTipUnits - 1);
    post([this, tip] {
      tip_ = tip;
      modify(NIF_TIP);
    });
  }

  void set_menu(std::vector<MenuItem> items) override {
    post([this, items = std::move(items)] { items_ = items; });
  }

  void on_system_quit(std::function<void()> quit) override {
    post([this, quit = std::move(quit)] { quit_ = quit; });
  }

  void run() override {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !actions_.empty() || ended_; });
      if (actions_.empty()) break;
      std::function<void()> action = std::move(actions_.front());
      actions_.pop_front();
      lock.unlock();
      try {
        action();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tray: ação do menu falhou: %s\n", error.what());
      }
      lock.lock();
    }
  }

  void stop() override {
    post([this] { DestroyWindow(hwnd_); });
  }

  // From the presenter's thread: waits for the window to show the balloon.
  void notify(const std::string& text, const std::string& title) override {
    BalloonFields fields = balloon_fields(text, title, std::string(storage::native_sound_on() ? "1" : "0"));
    auto shown = std::make_shared<std::promise<bool>>();
    std::future<bool> result = shown->get_future();
    if (!post([this, fields, shown] { shown->set_value(balloon(fields)); }))
      throw std::runtime_error("the tray icon has no window");
    if (result.wait_for(kBalloonWait) != std::future_status::ready || !result.get())
      throw std::runtime_error("the shell did not show the balloon");
  }

 private:
  // Window thread.
  void loop(std::promise<bool>& made) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = window_proc;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = kWindowClass;
      RegisterClassExW(&window_class);
    });
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Zelor Fenwa", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), this);
    hwnd_ = hwnd;
    if (hwnd) {
      add();
      std::lock_guard lock(mutex_);
      window_ = hwnd;
    }
    made.set_value(hwnd != nullptr);  // `made` is gone from here on
    if (hwnd) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    ended_ = true;
    changed_.notify_all();
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd_) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(hwnd, message, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kWake: run_tasks(); return 0;
      case kIconMessage: icon_event(LOWORD(lparam)); return 0;
      case WM_COMMAND: choose(LOWORD(wparam) - kFirstCommand); return 0;
      // Closing the window (an installer, Task Manager) and the end of the
      // session end the tray as "Sair" does, dashboard and monitor too. Only
      // the session's real end counts: a log-off may still be cancelled.
      case WM_CLOSE: request_quit(); return 0;
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        // The system may end the process once this returns.
        if (wparam) request_quit().wait_for(kSessionEndWait);
        return 0;
      case WM_DESTROY:
        if (added_) notify_shell(NIM_DELETE, base());
        added_ = false;
        PostQuitMessage(0);
        return 0;
    }
    // The shell (Explorer) started again: the icon it had is gone. At login
    // the announcement may come after a retry already added it, and a
    // second add is refused then: the icon stays, with its look.
    if (message == taskbar_created_) {
      bool had = added_;
      if (!add() && had) added_ = notify_shell(NIM_MODIFY, look());
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void icon_event(UINT event) {
    switch (event) {
      case WM_LBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT:
      case kBalloonClicked: choose_default(); break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU: show_menu(); break;
    }
  }

  // Hands "Sair" to the icon's loop once; without one (before the menu is
  // set) the window just ends, which ends the loop.
  std::shared_future<void> request_quit() {
    if (quitting_.valid()) return quitting_;
    auto done = std::make_shared<std::promise<void>>();
    quitting_ = done->get_future().share();
    if (!quit_) {
      done->set_value();
      DestroyWindow(hwnd_);
      return quitting_;
    }
    std::lock_guard lock(mutex_);
    actions_.push_back([quit = quit_, done] {
      struct Done {
        std::shared_ptr<std::promise<void>> done;
        ~Done() { done->set_value(); }
      } when_ended{done};
      quit();
    });
    changed_.notify_all();
    return quitting_;
  }

  void show_menu() {
    HMENU menu = make_popup_menu(items_);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close on a click elsewhere.
    SetForegroundWindow(hwnd_);
    UINT command = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (command) choose(command - kFirstCommand);
  }

  void choose_default() {
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i].is_default) return choose(static_cast<UINT>(i));
  }

  // Hands the item's action to the icon's loop.
  void choose(UINT index) {
    if (index >= items_.size() || !items_[index].handler || items_[index].disabled) return;
    std::lock_guard lock(mutex_);
    actions_.push_back(items_[index].handler);
    changed_.notify_all();
  }

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kIconId;
    return data;
  }

  BOOL notify_shell(DWORD message, NOTIFYICONDATAW data) { return notify_(message, &data); }

  // The icon's callback, image and title as they are now.
  NOTIFYICONDATAW look() const {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    copy_field(data.szTip, tip_);
    return data;
  }

  bool add() {
    added_ = notify_shell(NIM_ADD, look());
    if (added_) shown_.set();
    return added_;
  }

  // Without an icon in the area (the shell is gone) the change waits for
  // the next add, which takes the look as it is then.
  void modify(UINT flags) {
    if (!added_) return;
    NOTIFYICONDATAW data = base();
    data.uFlags = flags;
    data.hIcon = icon_;
    copy_field(data.szTip, tip_);
    notify_shell(NIM_MODIFY, data);
  }

  bool balloon(const BalloonFields& fields) {
    if (!added_) return false;
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfo, fields.info);
    copy_field(data.szInfoTitle, fields.info_title);
    data.dwInfoFlags = fields.info_flags;
    return notify_shell(NIM_MODIFY, data);
  }

  // Any thread. False once the window is gone; the task is dropped then.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!window_) return false;
    tasks_.push_back(std::move(task));
    return PostMessageW(window_, kWake, 0, 0) != FALSE;
  }

  void run_tasks() {
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  ShellNotify notify_;
  std::thread thread_;
  UINT taskbar_created_ = 0;
  platform::StopFlag shown_;  // set once the shell took the icon

  // The window thread's own.
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;
  std::u16string tip_;
  std::vector<MenuItem> items_;
  std::function<void()> quit_;
  std::shared_future<void> quitting_;
  bool added_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  HWND window_ = nullptr;  // set while tasks can be posted
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> actions_;  // for run()
  bool ended_ = false;
};

class WindowsFacility : public TrayFacility {
 public:
  WindowsFacility(ShellNotify notify, platform::Env& env) : notify_(std::move(notify)), env_(env) {}

  // Adds the icon at once, with the unhealthy look and the plain title the
  // tray starts with: only the shell's answer tells whether it has a tray.
  // A refusal is asked again for a bounded while (the shell may still be
  // starting), so the first call may take that long.
  bool available() override {
    if (!asked_) {
      asked_ = true;
      auto icon = std::make_unique<WindowsIcon>(notify_);
      if (icon->start(icon_named(L"tray-inactive"), u"Zelor Fenwa", env_)) icon_ = std::move(icon);
    }
    return icon_ != nullptr;
  }

  // The pixels are not decoded: the icon shows the .ico compiled in under
  // the image's name. The file must still be a PNG.
  TrayImage load_image(const std::filesystem::path& path) override {
    unsigned char header[24] = {};
    FILE* file = _wfopen(path.c_str(), L"rb");
    std::size_t read = file ? std::fread(header, 1, sizeof header, file) : 0;
    if (file) std::fclose(file);
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (read < sizeof header || !std::equal(std::begin(kSignature), std::end(kSignature), header))
      throw std::runtime_error("not a PNG image: " + platform::narrow(path.wstring()));
    auto big_endian = [&](int at) {
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) value = (value << 8) | header[at + i];
      return static_cast<int>(value);
    };
    return {path, big_endian(16), big_endian(20), {}};
  }

  std::unique_ptr<TrayIcon> create_icon(const std::string&, const TrayImage& image,
                                        const std::string& title) override {
    if (!available()) throw std::runtime_error("no notification area");
    icon_->set_image(image);
    icon_->set_title(title);
    return std::move(icon_);
  }

 private:
  ShellNotify notify_;
  platform::Env& env_;
  bool asked_ = false;
  std::unique_ptr<WindowsIcon> icon_;
};

}  // namespace

BOOL real_shell_notify(DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data); }

std::unique_ptr<TrayFacility> windows_tray_facility(ShellNotify notify, platform::Env& env) {
  return std::make_unique<WindowsFacility>(std::move(notify), env);
}

std::unique_ptr<TrayFacility> system_tray_facility(platform::Env& env) {
  return windows_tray_facility(real_shell_notify, env);
}

HMENU make_popup_menu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    UINT id = kFirstCommand + static_cast<UINT>(i);
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    AppendMenuW(menu, MF_STRING | (item.disabled ? MF_GRAYED : 0), id, platform::widen(item.text).c_str());
    if (item.is_default) SetMenuDefaultItem(menu, id, FALSE);
  }
  return menu;
}

}  // namespace zf::tray
