// Until the Bot API client is part of the build, bot steps fail closed.
#include "dashboard/bot_setup.h"
#include "dashboard/routes.h"

namespace zf::dashboard {

ConfigurationBot configuration_bot_chat(const std::string&) { return {.failed = true}; }
void register_bot_routes(Router&) {}
void register_account_routes(Router&) {}

}  // namespace zf::dashboard
