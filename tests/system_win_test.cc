// The Windows answers against the real system API (Wine's here): the Run
// value of start at login, the tg protocol and the shell's open, the stop
// event of an orderly stop, paths with accents. What the user's registry
// held before a test is put back after it.
#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "dashboard/friendly_error.h"
#include "dashboard/telegram_links.h"
#include "platform/desktop.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/stop_event_win.h"
#include "platform/stop_flag.h"
#include "platform/stop_request.h"
#include "platform/utf16_win.h"
#include "storage/alert_store.h"
#include "storage/settings_keys.h"
#include "storage/settings_store.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "system/startup_service.h"
#include "tests/fake_tdjson/fake_world.h"
#include "tests/test_support.h"
#include "tests/user_registrations.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Zelor Fenwa";
constexpr wchar_t kTgClasses[] = L"Software\\Classes\\tg";

std::optional<std::wstring> read_value(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::wstring data(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(wcslen(data.c_str()));
  return data;
}

void write_value(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& data) {
  ASSERT_EQ(RegSetKeyValueW(root, key, name, REG_SZ, data.c_str(), static_cast<DWORD>((data.size() + 1) * 2)),
            ERROR_SUCCESS);
}

bool key_exists(HKEY root, const wchar_t* key) {
  HKEY opened;
  if (RegOpenKeyExW(root, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  RegCloseKey(opened);
  return true;
}

class RunValue : public ::testing::Test {
 protected:
  std::optional<std::wstring> value() { return read_value(HKEY_CURRENT_USER, kRunKey, kRunValue); }

  testing::StartAtLoginRegistration registration_;
  const std::wstring executable_ = platform::executable_path().wstring();
};

TEST_F(RunValue, OnWritesTheQuotedTrayCommandAndOffDeletesIt) {
  EXPECT_FALSE(system::startup_enabled());
  EXPECT_FALSE(system::startup_configuration_valid());

  system::set_startup(true);
  EXPECT_EQ(value(), L"\"" + executable_ + L"\" \"--tray\"");
  EXPECT_TRUE(system::startup_enabled());
  EXPECT_TRUE(system::startup_configuration_valid());
  system::set_startup(true);  // again: the same value
  EXPECT_EQ(value(), L"\"" + executable_ + L"\" \"--tray\"");

  system::set_startup(false);
  EXPECT_EQ(value(), std::nullopt);
  EXPECT_FALSE(system::startup_enabled());
  EXPECT_NO_THROW(system::set_startup(false));  // nothing registered is no error
}

TEST_F(RunValue, AValueForAnotherCopyOrQuotedOtherwiseIsOnButNotValid) {
  for (const std::wstring& other : {std::wstring(L"\"C:\\Outro\\zelor-fenwa.exe\" \"--tray\""),
                                    L"\"" + executable_ + L"\" --tray", executable_ + L" --tray"}) {
    write_value(HKEY_CURRENT_USER, kRunKey, kRunValue, other);
    EXPECT_TRUE(system::startup_enabled()) << platform::narrow(other);
    EXPECT_FALSE(system::startup_configuration_valid()) << platform::narrow(other);
  }
}

// The command line that start at login and the dashboard start from is the
// executable's own path, whatever its letters.
TEST(WindowsPaths, CommandLinesAndTheDataDirectoryKeepAccentedNames) {
  EXPECT_EQ(platform::utf8_path(platform::app_command("tray").front()), platform::executable_path());

  testing::TempDir dir;
  fs::path local = platform::utf8_path(platform::path_utf8(dir.path()) + "\\Jo\xC3\xA3o");
  fs::path data = platform::default_data_dir_for(platform::System::kWindows, platform::path_utf8(local), {});
  platform::create_private_dirs(data);
  std::wstring expected = dir.path().wstring() + L"\\Jo\u00e3o\\Zelor Fenwa";
  EXPECT_NE(GetFileAttributesW(expected.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A tg link reaches the program registered for the protocol, through the
// shell; without a registration there is no native Telegram to open.
TEST(TelegramProtocol, TheRegisteredHandlerReceivesTheLink) {
  if (key_exists(HKEY_CURRENT_USER, kTgClasses) || key_exists(HKEY_CLASSES_ROOT, L"tg"))
    GTEST_SKIP() << "a tg handler is registered on this machine";
  EXPECT_FALSE(dashboard::native_telegram_available());

  testing::TempDir dir;
  fs::path seen = dir / "seen.txt";
  wchar_t system_dir[MAX_PATH];
  GetSystemDirectoryW(system_dir, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(system_dir) + L"\\cmd.exe\" /c echo \"%1\">\"" + seen.wstring() + L"\"";
  // Per user, as an installed Telegram registers itself; Wine's
  // HKEY_CLASSES_ROOT shows only the machine's classes, so there too.
  HKEY root = HKEY_CURRENT_USER;
  struct Unregister {
    HKEY& root;
    ~Unregister() { RegDeleteTreeW(root, kTgClasses); }
  } unregister{root};
  write_value(root, L"Software\\Classes\\tg\\shell\\open\\command", nullptr, command);
  write_value(root, kTgClasses, L"URL Protocol", L"");
  if (!key_exists(HKEY_CLASSES_ROOT, L"tg")) {
    RegDeleteTreeW(root, kTgClasses);
    root = HKEY_LOCAL_MACHINE;
    write_value(root, L"Software\\Classes\\tg\\shell\\open\\command", nullptr, command);
    write_value(root, kTgClasses, L"URL Protocol", L"");
  }

  EXPECT_TRUE(dashboard::native_telegram_available());
  const std::string link = "tg://resolve?domain=promobr&post=3";
  ASSERT_TRUE(platform::shell_open(link));
  std::string text;
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(seen);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text.find(link) != std::string::npos;
  })) << text;
}

// The removal names "powershell" bare: a detached start finds such a name
// where CreateProcessW looks (the system's directories, then PATH).
TEST(DetachedStart, ABareProgramNameIsSearchedForAsWindowsDoes) {
  testing::TempDir dir;
  fs::path made = fs::absolute(dir / "made").make_preferred();  // no "/" for cmd to read as a switch
  platform::start_detached({"cmd", "/c", "mkdir", platform::path_utf8(made)});
  EXPECT_TRUE(testing::eventually([&] { return fs::is_directory(made); }));
}

// The stop event exists exactly while a handler lives; setting it calls the
// handler once and closes the event, so that a second request finds none
// and ends the process.
TEST(StopRequest, TheNamedEventCallsTheHandlerOnceAndThenIsGone) {
  auto event_exists = [] {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, platform::stop_event_name(platform::current_pid()).c_str());
    if (event) CloseHandle(event);
    return event != nullptr;
  };
  EXPECT_FALSE(event_exists());
  {
    platform::StopFlag called;
    platform::StopRequestHandler handler([&called] { called.set(); });
    EXPECT_TRUE(event_exists());
    EXPECT_THROW(platform::StopRequestHandler second([] {}), std::logic_error);
    ASSERT_TRUE(platform::terminate_process(platform::current_pid()));
    EXPECT_TRUE(called.wait_for(10s));
    EXPECT_TRUE(testing::eventually([&] { return !event_exists(); }));
  }
  EXPECT_FALSE(event_exists());
  platform::StopRequestHandler again([] {});  // one at a time, not once
  EXPECT_TRUE(event_exists());
}

// The real monitor, in a data directory with an accent, asked to stop as the
// dashboard asks: the alert whose Saved Messages copy is still on its way
// is finished, and the monitor ends through its clean-up.
TEST(StopRequest, TheRealMonitorFinishesTheAlertInHandAndEndsInOrder) {
  namespace fake = testing::fake_td;
  constexpr std::int64_t kGroup = -1001000000001;
  testing::TempDir dir;
  const fs::path data = platform::utf8_path(platform::path_utf8(dir.path()) + "\\Jo\xC3\xA3o");
  fs::create_directories(data);
  testing::ScopedEnv data_dir("ZELOR_DATA_DIR", data), db("ZELOR_DB_PATH", data / "monitor_bug.db"),
      library("ZELOR_TDJSON_PATH", fake::library_path()), log("ZELOR_FAKE_TDJSON_LOG", dir / "td.jsonl"),
      api_id("TELEGRAM_API_ID", "12345"), api_hash("TELEGRAM_API_HASH", "0123456789abcdef"),
      mode("NOTIFICATION_MODE", "salvos"), bot("ZELOR_BOT_TOKEN", ""),
      timing("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;heartbeat_timeout=300;saved_part=3000");
  storage::reset_db_path_for_testing();
  storage::init_db();
  storage::connect().exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(" + std::to_string(kGroup) +
                          ",'Promoções Brasil','grupo',1)");
  storage::set_setting(storage::kKeyword, "bug");
  fake::Json world = fake::sample_world();
  for (auto& chat : world["chats"]) chat["messages"] = fake::Json::array();
  world["faults"] = {{{"method", "sendMessage"}, {"times", 1}, {"delay_ms", 1500}}};
  fake::write_world(data / "monitor_bug", world);

  auto monitor = platform::spawn({testing::binary_path(), "--monitor"}, {{}, dir / "out.log", dir / "err.log"});
  ASSERT_TRUE(testing::eventually([] {
    std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
    return !beat.empty() && beat != "0";
  }, 30s)) << testing::read_file(dir / "err.log");
  fake::command(data / "monitor_bug", {{"command", "new_message"}, {"chat_id", kGroup},
                                       {"message", {{"id", 3}, {"text", "bug em curso"}, {"sender_user_id", 501}}}});
  ASSERT_TRUE(
      testing::eventually([&] { return fake::count_sent(fake::read_log(dir / "td.jsonl"), "sendMessage") == 1; }));
  ASSERT_EQ(storage::occurrence_delivery_status(kGroup, 3), "pending");

  ASSERT_TRUE(platform::terminate_process(monitor->pid()));
  EXPECT_EQ(monitor->wait_for(20s), std::optional<int>(0)) << testing::read_file(dir / "err.log");
  EXPECT_EQ(storage::occurrence_delivery_status(kGroup, 3), "delivered");
  EXPECT_FALSE(fs::exists(data / ".monitor_bug.pid"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");
  storage::reset_db_path_for_testing();
}

// Ctrl+C in the monitor's console (Ctrl+Break and closing the console reach
// the same handler, as SIGINT does on POSIX): the monitor ends through its
// clean-up instead of at once. Wine delivers console events only within a
// console of its own (a terminal), not to a process group: the test needs
// one, and console_break_under_wine runs it in a terminal.
TEST(ConsoleStop, CtrlCEndsTheRealMonitorInOrder) {
  DWORD attached[1];
  if (GetConsoleProcessList(attached, 1) == 0) GTEST_SKIP() << "no console";
  namespace fake = testing::fake_td;
  testing::TempDir dir;
  testing::ScopedEnv data_dir("ZELOR_DATA_DIR", dir.path()), db("ZELOR_DB_PATH", dir / "monitor_bug.db"),
      library("ZELOR_TDJSON_PATH", fake::library_path()), log("ZELOR_FAKE_TDJSON_LOG", dir / "td.jsonl"),
      api_id("TELEGRAM_API_ID", "12345"), api_hash("TELEGRAM_API_HASH", "0123456789abcdef"),
      mode("NOTIFICATION_MODE", "salvos"), bot("ZELOR_BOT_TOKEN", ""),
      timing("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;heartbeat_timeout=300");
  storage::reset_db_path_for_testing();
  storage::init_db();
  storage::connect().exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(-1001000000001,'Grupo','grupo',1)");
  storage::set_setting(storage::kKeyword, "bug");
  fake::write_world(dir / "monitor_bug", fake::sample_world());
  // The event reaches every process of the console: this one lets it pass.
  // (Not by ignoring Ctrl+C: the monitor would inherit that.)
  struct Swallows {
    static BOOL WINAPI handler(DWORD) { return TRUE; }
    Swallows() { SetConsoleCtrlHandler(handler, TRUE); }
    ~Swallows() { SetConsoleCtrlHandler(handler, FALSE); }
  } swallows;

  std::wstring line = L"\"" + platform::widen(testing::binary_path()) + L"\" --monitor";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION monitor{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &monitor));
  CloseHandle(monitor.hThread);
  struct Ends {
    HANDLE process;
    ~Ends() {
      TerminateProcess(process, 9);
      CloseHandle(process);
    }
  } ends{monitor.hProcess};
  ASSERT_TRUE(testing::eventually([] {
    std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
    return !beat.empty() && beat != "0";
  }, 30s));
  ASSERT_TRUE(fs::exists(dir / ".monitor_bug.pid"));

  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(monitor.hProcess, 20000), WAIT_OBJECT_0) << "Ctrl+C did not end the monitor";
  DWORD status = 99;
  GetExitCodeProcess(monitor.hProcess, &status);
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(fs::exists(dir / ".monitor_bug.pid"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");
  storage::reset_db_path_for_testing();
}

// The system's own error numbers are Winsock's here: a refused or timed-out
// connection reads as the internet's fault, a number that only equals a
// POSIX errno (ECONNREFUSED is 107 in mingw's errno.h) does not.
TEST(FriendlyErrorOnWindows, WinsockNumbersAreNetworkFailures) {
  const std::string internet = "Não conseguimos conectar ao Telegram. Confira sua internet e tente novamente.";
  const std::string generic = "Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte.";
  struct Case {
    int code;
    std::string expected;
  } cases[] = {{WSAECONNREFUSED, internet}, {WSAETIMEDOUT, internet}, {WSAECONNRESET, internet},
               {ECONNREFUSED, generic},     {ERROR_ACCESS_DENIED, generic}};
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, dashboard::friendly_error(std::system_error(c.code, std::system_category(), "connect")))
        << c.code;
}

}  // namespace
}  // namespace zf
