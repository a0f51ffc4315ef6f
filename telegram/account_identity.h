// The account's handle as stored in telegram_username. Both forms agree on
// "@" and the username; without one, the monitor and the login each write
// their own, and whichever wrote last is what the dashboard shows.
#pragma once

#include <string>

#include "telegram/telegram_client.h"

namespace zf::telegram {

// The monitor's form: "+" and the phone's digits with all but the last four
// masked by "*" (the length kept); "+" alone without a phone.
std::string monitor_account_handle(const Account& account);

// The login's form: "Final " and the last four characters of the phone (all
// of a shorter one, none without a phone).
std::string login_account_handle(const Account& account);

}  // namespace zf::telegram
