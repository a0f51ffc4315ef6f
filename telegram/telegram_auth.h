// The account operations of the dashboard: login by code and two-step
// password, the account's identity and the copy of its groups and channels
// into `chats`. Each operation opens its own client on the session, bounds
// every wait by AuthOptions::step_timeout and closes the client whatever
// happens. Call from any thread; one operation at a time per session (a
// second one fails with TelegramError kSessionBusy).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/env.h"
#include "telegram/telegram_client.h"

namespace zf::telegram {

using namespace std::chrono_literals;

// A failure whose message is the text meant for the user (friendly_error
// recognises several of them word for word).
class AuthError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct AuthOptions {
  // The clock and environment the client uses.
  platform::Env& env;
  // A login step (or any answer) that takes longer fails as kTimeout.
  std::chrono::milliseconds step_timeout = 30s;
};

// A new, unconnected client on the session with the configured API ID and
// hash (setting, else environment, else ".env").
std::unique_ptr<telegram::Client> session_client(const AuthOptions& options);

// "authorized" (identity and chats recorded, no code sent) or "code".
std::string request_login_code(const AuthOptions& options);
// "password" or "complete".
std::string confirm_login_code(const std::string& code, const AuthOptions& options);
void confirm_password(const std::string& password, const AuthOptions& options);

// Records telegram_user_id, telegram_username (login_account_handle) and
// onboarding_completed, then runs sync_groups. `client` is connected and logged in.
void finish_identity(telegram::Client& client);
// Upserts every group and channel of the account (archive included) in one
// transaction; all or nothing. Returns how many were written.
int sync_groups(telegram::Client& client);

int refresh_groups(const AuthOptions& options);
// "@" and the username, or "sua conta".
std::string test_connection(const AuthOptions& options);

}  // namespace zf::telegram
