// Links to a message of a chat: the public address the monitor also builds,
// and the desktop app's tg:// link, with the check whether that app exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zf::dashboard {

// The public message link ("/username/id" or "/c/<id without -100>/id").
std::optional<std::string> fallback_message_link(std::int64_t chat_id, std::int64_t message_id,
                                                 std::optional<std::string_view> username);
// Whether `link` may stand in an href: an address on t.me over HTTPS or a
// tg:// link. A stored link is outside input (an older or altered database)
// and could name any scheme, "javascript:" included.
bool is_telegram_link(std::string_view link);
// The link an alert shows: the stored one when it is a Telegram link, else
// the public link built from the ids, else none.
std::optional<std::string> shown_message_link(const std::optional<std::string>& stored, std::int64_t chat_id,
                                              std::int64_t message_id, std::optional<std::string_view> username);
// "tg://resolve?domain=...&post=..." or "tg://privatepost?channel=...&post=...".
std::optional<std::string> telegram_app_link(std::int64_t chat_id, std::int64_t message_id,
                                             std::optional<std::string_view> username);

// Whether the Telegram desktop app is installed: macOS asks `open -Ra
// Telegram`, Windows looks for the tg protocol handler, others have none.
bool native_telegram_available(platform::System system, platform::ProcessRunner& runner);
bool native_telegram_available();

// Hands a tg:// link to the Telegram app (macOS `open -a Telegram`, Windows
// the shell); the outcome of the opener is not checked.
void open_in_telegram_app(const std::string& link, platform::System system, platform::ProcessRunner& runner);

}  // namespace zf::dashboard
