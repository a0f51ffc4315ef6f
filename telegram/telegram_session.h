// The account's one Telegram session, shared by the monitor and the login
// operations: TDLib's database directory "monitor_bug" in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/env.h"
#include "telegram/telegram_client.h"

namespace zf::telegram {

inline constexpr char SESSION_NAME[] = "monitor_bug";

// data_dir() / "monitor_bug".
std::filesystem::path session_dir();

// Client options for the session with these credentials and this release's
// version; offline when `env` sets ZELOR_TELEGRAM_OFFLINE=1.
ClientOptions session_options(platform::Env& env, std::int64_t api_id, std::string api_hash);

}  // namespace zf::telegram
