// The Telegram Bot API client: the dashboard's method calls, the monitor's
// alert delivery, token clean-up and the translation of a failed call into a
// notice plus one diagnostic record. Every call goes on the bot's warm
// connection (bot_transport.h), each step bounded by a time-out; callable
// from any thread.
//
// Failure texts here are fixed: none ever holds the token, a request address,
// a response body or text from the HTTP library.
//
// The parts live in their own headers, all included here for callers: the
// transport and its failure kinds (bot_transport.h), the reading of answers
// (bot_answer.h), the token clean-up (bot_token.h) and the failure notice
// (bot_failure_notice.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/bot_answer.h"
#include "alerts/bot_failure_notice.h"
#include "alerts/bot_token.h"
#include "alerts/bot_transport.h"

namespace zf::alerts {

// Form fields in the order they are sent.
using Payload = std::vector<std::pair<std::string, std::string>>;

// ZELOR_TELEGRAM_BOT_API_BASE of `env` when set, else the public Bot API;
// every trailing "/" removed. Read anew on every call.
std::string bot_api_base(platform::Env& env);

// Every request, each part of an alert included, first asks the flood gate:
// while a wait that Telegram asked for holds, nothing is sent and
// FloodWaitError is thrown. An answer 429 starts such a wait from its
// Retry-After header or its parameters.retry_after, whichever is longer.

// Calls `method`: a form-encoded POST when `payload` has entries, else a GET
// without body. Returns the answer object (its `ok` is true); throws the
// kinds above.
nlohmann::json telegram_bot_call(std::string_view token, std::string_view method, const Payload& payload,
                                 const CallOptions& options);

// Sends `message` to `chat_id` through sendMessage, one JSON POST per part
// (split beyond 4000 code points), one after another on one connection; a 2xx
// status counts as sent. Stops at the first failure, which reaches the
// caller; parts already sent stay sent. `silent`: the chat is not notified of
// it (disable_notification).
void send_bot_alert(std::string_view token, std::string_view chat_id, std::string_view message,
                    const CallOptions& options, bool silent = false);

}  // namespace zf::alerts
