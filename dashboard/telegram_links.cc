#include "dashboard/telegram_links.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "alerts/text_rules.h"

namespace zf::dashboard {

namespace {

std::string without_leading_at(std::string_view username) {
  while (!username.empty() && username.front() == '@') username.remove_prefix(1);
  return std::string(username);
}

#ifdef _WIN32
bool tg_protocol_registered() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"tg\\shell\\open\\command", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}
#endif

}  // namespace

std::optional<std::string> fallback_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username) {
  return text_rules::telegram_message_link(chat_id, message_id, username);
}

std::optional<std::string> telegram_app_link(std::int64_t chat_id, std::int64_t message_id,
                                             std::optional<std::string_view> username) {
  std::string post = "&post=" + std::to_string(message_id);
  if (username && !username->empty()) return "tg://resolve?domain=" + without_leading_at(*username) + post;
  std::string id = std::to_string(chat_id);
  if (id.rfind("-100", 0) == 0) return "tg://privatepost?channel=" + id.substr(4) + post;
  return std::nullopt;
}

bool native_telegram_available(platform::System system, platform::ProcessRunner& runner) {
  try {
    switch (system) {
      case platform::System::kMacos: return runner.run({"open", "-Ra", "Telegram"}).exit_status == 0;
      case platform::System::kWindows:
#ifdef _WIN32
        return tg_protocol_registered();
#else
        return false;
#endif
      case platform::System::kLinux: return false;
    }
  } catch (...) {
  }
  return false;
}

bool native_telegram_available() {
  return native_telegram_available(platform::current_system(), platform::system_runner());
}

void open_in_telegram_app(const std::string& link, platform::System system, platform::ProcessRunner& runner) {
  if (system == platform::System::kWindows) {
#ifdef _WIN32
    ShellExecuteA(nullptr, "open", link.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#endif
    return;
  }
  runner.run({"open", "-a", "Telegram", link});
}

}  // namespace zf::dashboard
