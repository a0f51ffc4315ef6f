// Windows: the value "Zelor Fenwa" in the per-user Run key.
#include "system/startup_service.h"

#include <windows.h>

#include <system_error>

#include "platform/paths.h"
#include "system/startup_logic.h"
#include "platform/utf16_win.h"

namespace zf::system {
namespace {

using platform::narrow;
using platform::widen;

// Registry functions return their error code instead of setting the last error, so the status is
// passed in by the caller.
[[noreturn]] void fail(LONG status, const char* what) {
  throw std::system_error(static_cast<int>(status), std::system_category(), what);
}

// Owns one registry handle for the length of a scope. Copying is deleted because two owners would
// close the same handle twice.
class Key {
 public:
  Key(REGSAM access, bool create) {
    std::wstring path = widen(system::RUN_KEY);
    LONG status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, access, nullptr, &key_,
                                           nullptr)
                         : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_);
    // When only opening, a missing key is a normal outcome: the object stays closed and the caller
    // must ask open() before using get().
    if (status == ERROR_FILE_NOT_FOUND && !create) return;
    if (status != ERROR_SUCCESS) fail(status, "Run key");
    open_ = true;
  }
  ~Key() {
    if (open_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool open() const { return open_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  bool open_ = false;
};

class RegistryRunKey : public system::RunKey {
 public:
  std::optional<std::string> read(std::string_view name) override {
    Key key(KEY_READ, false);
    if (!key.open()) return std::nullopt;
    std::wstring value_name = widen(name);
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the type and the size in bytes; the second
    // fetches the data.
    LONG status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (status != ERROR_SUCCESS) fail(status, "RegQueryValueExW");
    // A value of another type exists but names no command line.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
    // The extra character covers an odd byte count: 5 bytes give 5 / 2 + 1 = 3 characters, which
    // is 6 bytes of room.
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    status = RegQueryValueExW(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                              &size);
    if (status != ERROR_SUCCESS) fail(status, "RegQueryValueExW");
    // Now size holds the bytes actually returned. "ab" stored with its terminator is 6 bytes, so 3
    // characters remain, and the loop below drops the terminator.
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return narrow(data);
  }

  void write(std::string_view name, std::string_view value) override {
    Key key(KEY_SET_VALUE, true);
    std::wstring value_name = widen(name);
    std::wstring data = widen(value);
    // The size is in bytes and includes the terminating null, as REG_SZ requires: "ab" is written
    // as (2 + 1) * 2 = 6 bytes.
    LONG status = RegSetValueExW(key.get(), value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) fail(status, "RegSetValueExW");
  }

  void remove(std::string_view name) override {
    // Opening with create set means a missing Run key is made first, and the deletion then finds
    // no value, which counts as success.
    Key key(KEY_SET_VALUE, true);
    std::wstring value_name = widen(name);
    LONG status = RegDeleteValueW(key.get(), value_name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) fail(status, "RegDeleteValueW");
  }
};

}  // namespace

// True for any value under the name, even one that starts another copy;
// startup_configuration_valid tells the two apart.
bool startup_enabled() {
  RegistryRunKey key;
  return system::windows_startup_enabled(key);
}

bool startup_configuration_valid() {
  RegistryRunKey key;
  // The logic function already handles read failures; this try also covers building the expected
  // command.
  try {
    return system::windows_startup_configuration_valid(key, platform::app_command("tray"));
  } catch (...) {
    return false;
  }
}

void set_startup(bool enabled) {
  RegistryRunKey key;
  system::windows_set_startup(key, enabled, platform::app_command("tray"));
}

}  // namespace zf::system
