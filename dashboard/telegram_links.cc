/*
 * Picks the link to show for a message, and separately builds and opens the desktop app's form of
 * it. The functions keep no state; the system and process runner are parameters, which the
 * overload without arguments fills with the real ones.
 */
#include "dashboard/telegram_links.h"

#include "alerts/alert_texts.h"
#include "platform/desktop.h"

namespace zf::dashboard {

namespace {

std::string without_leading_at(std::string_view username) {
  while (!username.empty() && username.front() == '@') username.remove_prefix(1);
  return std::string(username);
}

}  // namespace

std::optional<std::string> fallback_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username) {
  return alerts::telegram_message_link(chat_id, message_id, username);
}

bool is_telegram_link(std::string_view link) {
  // The slash after the host matters: without it, a longer host name that merely begins with t.me
  // would pass.
  return link.starts_with("https://t.me/") || link.starts_with("tg://");
}

std::optional<std::string> shown_message_link(const std::optional<std::string>& stored, std::int64_t chat_id,
                                              std::int64_t message_id, std::optional<std::string_view> username) {
  if (stored && is_telegram_link(*stored)) return stored;
  return fallback_message_link(chat_id, message_id, username);
}

std::optional<std::string> telegram_app_link(std::int64_t chat_id, std::int64_t message_id,
                                             std::optional<std::string_view> username) {
  std::string post = "&post=" + std::to_string(message_id);
  // A username wins over the id; an empty one counts as absent.
  if (username && !username->empty()) return "tg://resolve?domain=" + without_leading_at(*username) + post;
  std::string id = std::to_string(chat_id);
  // Drops the four characters of the prefix: chat -1001234567890 gives channel=1234567890. An id
  // without it, such as -4567, has no app link.
  if (id.rfind("-100", 0) == 0) return "tg://privatepost?channel=" + id.substr(4) + post;
  return std::nullopt;
}

bool native_telegram_available(platform::System system, platform::ProcessRunner& runner) {
  // A check that throws counts as the app being absent.
  try {
    switch (system) {
      case platform::System::kMacos: return runner.run({"open", "-Ra", "Telegram"}).exit_status == 0;
      case platform::System::kWindows: return platform::url_scheme_registered("tg");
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
    platform::shell_open(link);
    return;
  }
  // Reached for every system but Windows, though the command is the macOS one.
  runner.run({"open", "-a", "Telegram", link});
}

}  // namespace zf::dashboard
