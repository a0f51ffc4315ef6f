// Windows: both registrations live in the user's registry, which every test
// process shares; a named mutex gives each to one process at a time (one
// abandoned by a crashed test is taken over). The shell opens an address
// with the command registered for its scheme, here a recording program: per
// user, as a browser registers itself, or where Wine's HKEY_CLASSES_ROOT
// shows it, which is only the machine's classes. (A real Windows prefers the
// user's choice of browser, when one was made, over both.)
#include "tests/user_registrations.h"

#include <windows.h>

#include <stdexcept>

#include "platform/path_text.h"
#include "platform/utf16_win.h"

namespace zf::testing {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kScheme[] = L"Software\\Classes\\http";
constexpr wchar_t kCommand[] = L"Software\\Classes\\http\\shell\\open\\command";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Zelor Fenwa";

class NamedLock {
 public:
  explicit NamedLock(const wchar_t* name) : mutex_(CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_ == nullptr) throw std::runtime_error("CreateMutexW failed");
    WaitForSingleObject(mutex_, INFINITE);
  }
  ~NamedLock() {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  HANDLE mutex_;
};

std::optional<std::wstring> read_value(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  const DWORD types = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(root, key, name, types, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::wstring data(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, name, types, nullptr, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(wcslen(data.c_str()));
  return data;
}

void write_value(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& data) {
  if (RegSetKeyValueW(root, key, name, REG_SZ, data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot write the registry");
}

// A value put back as it was (or removed) when this ends.
class SavedValue {
 public:
  SavedValue(HKEY root, const wchar_t* key, const wchar_t* name)
      : root_(root), key_(key), name_(name), previous_(read_value(root, key, name)) {}
  ~SavedValue() {
    if (previous_) write_value(root_, key_, name_, *previous_);
    else RegDeleteKeyValueW(root_, key_, name_);
  }
  SavedValue(const SavedValue&) = delete;
  SavedValue& operator=(const SavedValue&) = delete;

 private:
  HKEY root_;
  const wchar_t* key_;
  const wchar_t* name_;
  std::optional<std::wstring> previous_;
};

// The scheme's open command under one root, for as long as this lives.
class SchemeCommand {
 public:
  SchemeCommand(HKEY root, const std::wstring& command) : root_(root), had_scheme_(exists(root)), saved_(root, kCommand, nullptr) {
    write_value(root, kCommand, nullptr, command);
  }
  ~SchemeCommand() {
    if (!had_scheme_) RegDeleteTreeW(root_, kScheme);
  }
  SchemeCommand(const SchemeCommand&) = delete;
  SchemeCommand& operator=(const SchemeCommand&) = delete;

 private:
  static bool exists(HKEY root) {
    HKEY opened;
    if (RegOpenKeyExW(root, kScheme, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
  }
  HKEY root_;
  bool had_scheme_;
  SavedValue saved_;
};

std::wstring windows_path(const fs::path& path) { return fs::absolute(path).make_preferred().wstring(); }

}  // namespace

struct BrowserRecorder::Registration {
  NamedLock lock{L"Local\\zelor-tests-browser"};
  std::unique_ptr<SchemeCommand> command;

  explicit Registration(const std::wstring& text) : command(std::make_unique<SchemeCommand>(HKEY_CURRENT_USER, text)) {
    if (read_value(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr) != text) {
      command.reset();
      command = std::make_unique<SchemeCommand>(HKEY_LOCAL_MACHINE, text);
    }
  }
};

BrowserRecorder::BrowserRecorder(const fs::path& dir, std::map<std::string, std::optional<std::string>>&)
    : file_(dir / "opened.txt") {
  std::wstring command = L"\"" + windows_path(platform::utf8_path(ZELOR_URL_RECORDER)) + L"\" \"" +
                         windows_path(file_) + L"\" \"%1\"";
  registration_ = std::make_unique<Registration>(command);
}

BrowserRecorder::~BrowserRecorder() = default;

struct StartAtLoginRegistration::Saved {
  NamedLock lock{L"Local\\zelor-tests-start-at-login"};
  SavedValue value{HKEY_CURRENT_USER, kRunKey, kRunValue};
};

StartAtLoginRegistration::StartAtLoginRegistration() : saved_(std::make_unique<Saved>()) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
}

StartAtLoginRegistration::~StartAtLoginRegistration() = default;

std::optional<std::string> StartAtLoginRegistration::command() const {
  auto value = read_value(HKEY_CURRENT_USER, kRunKey, kRunValue);
  if (!value) return std::nullopt;
  return platform::narrow(*value);
}

}  // namespace zf::testing
