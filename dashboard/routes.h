// The route groups of the dashboard, each registered by its own file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dashboard/server.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace zf::dashboard {

// /status, /monitor/<action>, /sistema/sair.
void register_server_routes(Router& router);
// Onboarding, connection test and group refresh.
void register_account_routes(Router& router);
// Keywords, chosen groups, alerts and the live alert feed.
void register_scope_routes(Router& router);
// The alert rules beside the keywords and the muted senders.
void register_rule_routes(Router& router);
// The notice refusing the first keyword of `keywords` the matcher would
// refuse (a pattern that does not compile or is too long); absent when none.
std::optional<std::string> keywords_refusal(std::string_view keywords);
// The user's bot: save, test, delete.
void register_bot_routes(Router& router);
// Desktop notification preferences and the test sound.
void register_preference_routes(Router& router);
// The test sound, not waited for: macOS starts `afplay` found on
// `search_path`, Windows beeps. True when it started.
bool play_test_sound(platform::System system,
                     std::string_view search_path = platform::SYSTEM_PROGRAM_PATH);
// Backup download and restore.
void register_backup_routes(Router& router);

}  // namespace zf::dashboard
