// The two ways the application talks to its bot: a method call, whose answer
// the dashboard reads, and an alert, where only the status counts. Both build
// the address from the base read anew from the caller's Env on every call
// (so a stand-in set in the environment takes effect at once) and go through
// the one transport.
// A call sends a form; an alert sends JSON with every non-ASCII character
// escaped, one request per part of a long message, all on one lease of the
// bot's warm connection, so the parts arrive in order, each after the one
// before was accepted, and the first failure stops the rest. An answer `ok` false may still
// carry a flood wait, which then holds the bot as a 429 status would.
#include "alerts/telegram_bot_api.h"

#include <optional>

#include "alerts/alert_texts.h"
#include "alerts/bot_flood_gate.h"
#include "platform/env.h"
#include "platform/json_text.h"
#include "platform/text.h"

namespace zf::alerts {

namespace {

constexpr const char* kDefaultBase = "https://api.telegram.org";

std::string method_address(const CallOptions& options, std::string_view token, std::string_view method) {
  std::string url = bot_api_base(env_of(options));
  url += "/bot";
  url += token;
  url += '/';
  url += method;
  return url;
}

// The sendMessage body of one alert part: its members in the order they go.
std::string message_body(std::string_view chat_id, const std::string& text, bool silent) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["chat_id"] = std::string(chat_id);
  body["text"] = text;
  body["disable_notification"] = silent;
  return platform::dump(body, {.spaced = true, .ascii = true});
}

}  // namespace

std::string bot_api_base(platform::Env& env) {
  std::string base = env.get_env("ZELOR_TELEGRAM_BOT_API_BASE").value_or(kDefaultBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

nlohmann::json telegram_bot_call(std::string_view token, std::string_view method, const Payload& payload,
                                 const CallOptions& options) {
  Request request;
  request.token = token;
  request.url = method_address(options, token, method);
  request.read_body = true;
  if (!payload.empty()) {
    request.content_type = "application/x-www-form-urlencoded";
    request.body = platform::form_encode(payload);
  }
  nlohmann::json answer = decode_answer(perform(request, options));
  if (!answer.at("ok").get<bool>()) {
    if (auto wait = answer_wait(answer)) hold(token, clock_now(options), *wait);
    throw BotAPIError(answer_error_code(answer));
  }
  return answer;
}

void send_bot_alert(std::string_view token, std::string_view chat_id, std::string_view message,
                    const CallOptions& options, bool silent) {
  Request request;
  request.token = token;
  request.url = method_address(options, token, "sendMessage");
  request.content_type = "application/json";
  BotConnection connection(options);
  for (const std::string& part : alerts::split_telegram_message(message)) {
    request.body = message_body(chat_id, part, silent);
    connection.perform(request);
  }
}

}  // namespace zf::alerts
