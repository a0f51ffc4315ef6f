// The Windows tray icon, watched through its seam around Shell_NotifyIconW:
// the calls and their fields, the menu, clicks, the shell restarting, and
// once against the real shell where Wine has a display.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/notification_presenter.h"
#include "platform/platform.h"
#include "platform/utf16_win.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "tests/fake_env.h"
#include "tray/tray_icon_win.h"
#include "tray/zelor_tray.h"

namespace zf::tray {
namespace {

namespace fs = std::filesystem;

struct Call {
  DWORD message;
  NOTIFYICONDATAW data;
  BOOL answer;
};

std::wstring tip_of(const Call& call) { return call.data.szTip; }

// Stands in for the shell: records each call and answers as told, or
// passes it on to the real one.
class Shell {
 public:
  std::atomic<bool> refuse_add{false}, refuse_modify{false}, real{false};
  std::atomic<int> refuse_adds{0};  // the next adds refused

  ShellNotify seam() {
    return [this](DWORD message, NOTIFYICONDATAW* data) {
      bool refused_add = message == NIM_ADD && (refuse_add || refuse_adds.fetch_sub(1) > 0);
      BOOL answer = real ? real_shell_notify(message, data)
                         : !(refused_add || (message == NIM_MODIFY && refuse_modify));
      std::lock_guard lock(mutex_);
      calls_.push_back({message, *data, answer});
      changed_.notify_all();
      return answer;
    };
  }

  // The first call from `from` on that `match` accepts, within 10 seconds.
  std::optional<Call> wait(const std::function<bool(const Call&)>& match, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (std::size_t i = from; i < calls_.size() && !found; ++i)
        if (match(calls_[i])) found = calls_[i];
      return found.has_value();
    });
    return found;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Wine makes no window at all without an X display; Windows always can.
bool can_make_windows() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (probe) DestroyWindow(probe);
  return probe != nullptr;
}

bool is(const Call& call, DWORD message, UINT flag) { return call.message == message && (call.data.uFlags & flag); }

class WindowsTrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_windows()) GTEST_SKIP() << "no display: Wine makes no windows";
    dir_ = fs::temp_directory_path() / ("zelor-tray-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    platform::set_env("ZELOR_DB_PATH", platform::narrow((dir_ / "monitor_bug.db").wstring()));
    storage::reset_db_path_for_testing();
    storage::init_db();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    platform::unset_env("ZELOR_DB_PATH");
    storage::reset_db_path_for_testing();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static TrayImage image(const char* name) { return {fs::path(ZELOR_SOURCE_DIR) / "resources/static/branding" / name}; }

  fs::path dir_;
};

std::size_t adds(const std::vector<Call>& calls) {
  return std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.message == NIM_ADD; });
}

// A shell that never takes the icon is asked again after each delay, then
// given up: no facility, no window left.
TEST_F(WindowsTrayIcon, NoFacilityWhenTheShellRefusesTheIcon) {
  Shell shell;
  shell.refuse_add = true;
  testing::FakeEnv env;
  env.set_auto_advance(true);
  auto facility = windows_tray_facility(shell.seam(), env);
  EXPECT_FALSE(facility->available());
  EXPECT_FALSE(facility->available());  // asked once
  std::vector<Call> calls = shell.calls();
  ASSERT_EQ(1u + std::size(kAddRetryDelays), calls.size());
  EXPECT_EQ(calls.size(), adds(calls));
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(std::begin(kAddRetryDelays), std::end(kAddRetryDelays)),
            env.waits());
  EXPECT_FALSE(IsWindow(calls[0].data.hWnd));
  EXPECT_THROW(facility->create_icon("zelor-fenwa", image("tray-inactive.png"), "Zelor Fenwa"), std::runtime_error);
}

// At login the shell may come up after the tray: the icon is asked for
// again after 1 s, 2 s..., or at once when the shell announces itself.
TEST_F(WindowsTrayIcon, AShellNotReadyYetTakesTheIconLater) {
  struct Case {
    const char* name;
    bool announced;  // "TaskbarCreated" during the second wait
  } cases[] = {{"on a retry", false}, {"when the shell announces itself", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.refuse_adds = 2;
    testing::FakeEnv env;
    auto facility = windows_tray_facility(shell.seam(), env);
    std::atomic<bool> available{false};
    std::thread asking([&] { available = facility->available(); });
    ASSERT_TRUE(env.waits_begun(1));
    ASSERT_EQ(1u, adds(shell.calls()));
    env.advance(std::chrono::seconds(1));
    ASSERT_TRUE(env.waits_begun(2));
    ASSERT_EQ(2u, adds(shell.calls()));
    HWND window = shell.calls()[0].data.hWnd;
    if (c.announced) {
      PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    } else {
      env.advance(std::chrono::seconds(2));
    }
    asking.join();
    EXPECT_TRUE(available);
    std::vector<Call> calls = shell.calls();
    EXPECT_EQ(3u, adds(calls));
    EXPECT_TRUE(calls.back().answer);
    EXPECT_EQ(window, calls.back().data.hWnd);
    EXPECT_EQ(L"Zelor Fenwa", tip_of(calls.back()));
    EXPECT_EQ((std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}), env.waits());
    std::shared_ptr<TrayIcon> icon = facility->create_icon("zelor-fenwa", image("tray-inactive.png"), "Zelor Fenwa");

    // The shell announces itself (again) while it holds the icon: it refuses
    // the add, and the icon is kept, balloons and all.
    shell.refuse_add = true;
    std::size_t mark = shell.calls().size();
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    auto kept = shell.wait([](const Call& call) { return is(call, NIM_MODIFY, NIF_MESSAGE); }, mark);
    ASSERT_TRUE(kept);
    EXPECT_EQ(UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP), kept->data.uFlags);
    EXPECT_EQ(kIconMessage, kept->data.uCallbackMessage);
    EXPECT_EQ(L"Zelor Fenwa", tip_of(*kept));
    EXPECT_NO_THROW(std::dynamic_pointer_cast<alerts::BalloonIcon>(icon)->notify("Ana: ação", "BUG detectado"));
    icon->stop();
    icon->run();
    EXPECT_EQ(DWORD(NIM_DELETE), shell.calls().back().message);
  }
}

TEST_F(WindowsTrayIcon, ImagesMustBePngFiles) {
  auto facility = windows_tray_facility(Shell().seam(), platform::Env::real());
  TrayImage loaded = facility->load_image(image("tray-active.png").source);
  EXPECT_EQ(64, loaded.width);
  EXPECT_EQ(64, loaded.height);
  EXPECT_THROW(facility->load_image(image("tray-active.svg").source), std::runtime_error);
  EXPECT_THROW(facility->load_image(dir_ / "missing.png"), std::runtime_error);
}

// One icon's life: added with the first look, changed from another thread,
// balloons with their fields, added again when the shell restarts, menu
// actions on the loop's thread, removed on quit.
TEST_F(WindowsTrayIcon, LooksBalloonsMenuAndRemoval) {
  Shell shell;
  auto facility = windows_tray_facility(shell.seam(), platform::Env::real());
  ASSERT_TRUE(facility->available());
  Call added = shell.calls().at(0);
  EXPECT_EQ(DWORD(NIM_ADD), added.message);
  EXPECT_EQ(UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP), added.data.uFlags);
  EXPECT_EQ(kIconMessage, added.data.uCallbackMessage);
  EXPECT_EQ(kIconId, added.data.uID);
  EXPECT_EQ(L"Zelor Fenwa", tip_of(added));
  HWND window = added.data.hWnd;
  ASSERT_TRUE(IsWindow(window));
  HICON inactive = added.data.hIcon;
  ASSERT_NE(nullptr, inactive);

  std::shared_ptr<TrayIcon> icon = facility->create_icon("zelor-fenwa", image("tray-inactive.png"), "Zelor Fenwa");
  auto balloons = std::dynamic_pointer_cast<alerts::BalloonIcon>(icon);
  ASSERT_TRUE(balloons);

  std::thread([&] {
    icon->set_image(image("tray-active.png"));
    icon->set_title(std::string(HEALTHY_TITLE));
  }).join();
  // The image went before the title: the last icon change before the new
  // title is the healthy image.
  ASSERT_TRUE(shell.wait([](const Call& c) { return is(c, NIM_MODIFY, NIF_TIP) && tip_of(c) == platform::widen(HEALTHY_TITLE); }));
  std::optional<Call> active;
  for (const Call& c : shell.calls())
    if (is(c, NIM_MODIFY, NIF_ICON)) active = c;
  ASSERT_TRUE(active);
  EXPECT_NE(inactive, active->data.hIcon) << "both looks show the same icon";
  std::size_t mark;

  // native_sound is read at each balloon.
  storage::set_native_sound(false);
  balloons->notify(std::string(300, 'a'), "");
  storage::set_native_sound(true);
  balloons->notify("Ana: ação", "BUG detectado");
  std::vector<Call> shown;
  for (const Call& c : shell.calls())
    if (is(c, NIM_MODIFY, NIF_INFO)) shown.push_back(c);
  ASSERT_EQ(2u, shown.size());
  EXPECT_EQ(UINT(NIF_INFO), shown[0].data.uFlags);
  EXPECT_EQ(std::wstring(255, L'a'), std::wstring(shown[0].data.szInfo));
  EXPECT_EQ(L"Zelor Fenwa", std::wstring(shown[0].data.szInfoTitle));
  EXPECT_EQ(DWORD(NIIF_NOSOUND), shown[0].data.dwInfoFlags);
  EXPECT_EQ(L"Ana: ação", std::wstring(shown[1].data.szInfo));
  EXPECT_EQ(L"BUG detectado", std::wstring(shown[1].data.szInfoTitle));
  EXPECT_EQ(DWORD(0), shown[1].data.dwInfoFlags);
  shell.refuse_modify = true;
  EXPECT_THROW(balloons->notify("t", "x"), std::runtime_error);
  shell.refuse_modify = false;

  // Explorer started again: the icon comes back with the look it had.
  mark = shell.calls().size();
  PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  auto again = shell.wait([](const Call& c) { return c.message == NIM_ADD; }, mark);
  ASSERT_TRUE(again);
  EXPECT_EQ(active->data.hIcon, again->data.hIcon);
  EXPECT_EQ(platform::widen(HEALTHY_TITLE), tip_of(*again));

  std::mutex mutex;
  std::vector<std::string> ran;
  DWORD loop_thread = GetCurrentThreadId();
  auto record = [&](const char* name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      EXPECT_EQ(loop_thread, GetCurrentThreadId()) << name;
    };
  };
  std::vector<MenuItem> menu = build_menu({.open = record("open"),
                                           .start = record("start"),
                                           .pause = record("pause"),
                                           .support = record("support"),
                                           .updates = record("updates"),
                                           .quit = [&] {
                                             record("quit")();
                                             icon->stop();
                                           }},
                                          "1.2.3");
  icon->set_menu(menu);
  auto command = [&](const std::string& text) {
    for (std::size_t i = 0; i < menu.size(); ++i)
      if (menu[i].text == text) PostMessageW(window, WM_COMMAND, kFirstCommand + i, 0);
  };
  command("Pausar monitor");
  PostMessageW(window, kIconMessage, kIconId, WM_LBUTTONUP);     // the icon: its default item
  PostMessageW(window, kIconMessage, kIconId, 1029);             // the balloon: opens the dashboard
  PostMessageW(window, kIconMessage, kIconId, WM_MOUSEMOVE);     // nothing
  command("Versão 1.2.3");                                       // disabled
  command("Sair");
  icon->run();  // returns once "Sair" stopped the icon
  EXPECT_EQ((std::vector<std::string>{"pause", "open", "open", "quit"}), ran);
  Call last = shell.calls().back();
  EXPECT_EQ(DWORD(NIM_DELETE), last.message);
  EXPECT_EQ(window, last.data.hWnd);
  EXPECT_EQ(kIconId, last.data.uID);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_THROW(balloons->notify("t", "x"), std::runtime_error);
}

// Closing the window (the installer does) and the session's end run the
// quit given for them, on the icon's loop, as "Sair" does; the session's
// end returns only once it ran, since Windows may end the process then. A
// log-off that may still be cancelled runs nothing; without a quit the
// closed window just ends the icon.
TEST_F(WindowsTrayIcon, TheSystemsRequestsToEndRunTheQuit) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
    bool with_quit;
    bool quits;
  } cases[] = {
      {"closed", WM_CLOSE, 0, true, true},
      {"session ended", WM_ENDSESSION, TRUE, true, true},
      {"log-off asked", WM_QUERYENDSESSION, 0, true, false},
      {"session goes on", WM_ENDSESSION, FALSE, true, false},
      {"closed, no quit given", WM_CLOSE, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto facility = windows_tray_facility(shell.seam(), platform::Env::real());
    ASSERT_TRUE(facility->available());
    HWND window = shell.calls().at(0).data.hWnd;
    std::shared_ptr<TrayIcon> icon = facility->create_icon("zelor-fenwa", image("tray-inactive.png"), "Zelor Fenwa");
    std::atomic<int> quits{0};
    DWORD loop_thread = 0;
    if (c.with_quit) {
      icon->on_system_quit([&] {
        loop_thread = GetCurrentThreadId();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the dashboard asked to quit
        ++quits;
        icon->stop();
      });
    }
    std::atomic<DWORD> run_thread{0};
    std::thread loop([&] {
      run_thread = GetCurrentThreadId();
      icon->run();
    });
    // From another program, as the installer and the system send them.
    DWORD_PTR answer = 0;
    std::thread([&] {
      SendMessageTimeoutW(window, c.message, c.wparam, 0, SMTO_NORMAL, 10000, &answer);
      if (c.quits && c.message == WM_ENDSESSION) {
        EXPECT_EQ(1, quits.load()) << "answered before the quit ran";
      }
    }).join();
    if (c.message == WM_QUERYENDSESSION) {
      EXPECT_EQ(DWORD_PTR(TRUE), answer);
    }
    if (!c.quits && c.with_quit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(0, quits.load());
      EXPECT_TRUE(IsWindow(window));
      icon->stop();
    }
    loop.join();
    EXPECT_EQ(c.quits ? 1 : 0, quits.load());
    if (c.quits) {
      EXPECT_EQ(run_thread.load(), loop_thread);
    }
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(DWORD(NIM_DELETE), shell.calls().back().message);
  }
}

TEST_F(WindowsTrayIcon, MenuOfSevenItemsWithSeparators) {
  std::vector<MenuItem> items = build_menu({[] {}, [] {}, [] {}, [] {}, [] {}, [] {}}, "1.2.3");
  HMENU menu = make_popup_menu(items);
  ASSERT_EQ(13, GetMenuItemCount(menu));
  const wchar_t* texts[] = {L"Abrir Zelor Fenwa", L"Iniciar monitor",       L"Pausar monitor", L"Suporte",
                            L"Instalar Atualizações", L"Versão 1.2.3", L"Sair"};
  for (UINT i = 0; i < 13; ++i) {
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING | MIIM_ID;
    info.dwTypeData = text;
    info.cch = 64;
    ASSERT_TRUE(GetMenuItemInfoW(menu, i, TRUE, &info));
    if (i % 2 == 1) {
      EXPECT_TRUE(info.fType & MFT_SEPARATOR) << i;
      continue;
    }
    EXPECT_EQ(std::wstring(texts[i / 2]), text);
    EXPECT_EQ(kFirstCommand + i, info.wID);
    EXPECT_EQ(i == 0, (info.fState & MFS_DEFAULT) != 0) << i;
    EXPECT_EQ(i == 10, (info.fState & MFS_DISABLED) != 0) << i;
  }
  DestroyMenu(menu);
}

// The real shell (under Wine, its notification area on the X display).
TEST_F(WindowsTrayIcon, RealShellAddsShowsABalloonAndRemoves) {
  Shell shell;
  shell.real = true;
  auto facility = windows_tray_facility(shell.seam(), platform::Env::real());
  ASSERT_TRUE(facility->available()) << "the shell refused the icon";
  std::shared_ptr<TrayIcon> icon = facility->create_icon("zelor-fenwa", image("tray-inactive.png"), "Zelor Fenwa");
  icon->set_image(image("tray-active.png"));
  icon->set_title(std::string(HEALTHY_TITLE));
  std::dynamic_pointer_cast<alerts::BalloonIcon>(icon)->notify("Ana: o servidor caiu", "BUG detectado");
  icon->stop();
  std::thread([&] { icon->run(); }).join();
  std::vector<Call> calls = shell.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(DWORD(NIM_ADD), calls.front().message);
  EXPECT_EQ(DWORD(NIM_DELETE), calls.back().message);
  for (const Call& call : calls) EXPECT_TRUE(call.answer) << call.message << " " << call.data.uFlags;
}

}  // namespace
}  // namespace zf::tray
