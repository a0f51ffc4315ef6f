// The two ways the application talks to its bot: a method call, whose answer
// the dashboard reads, and an alert, where only the status counts. Both build
// the address from the base read anew on every call (so a stand-in set
// in the environment takes effect at once) and go through the one transport.
// A call sends a form; an alert sends JSON with every non-ASCII character
// escaped, one request per part of a long message, so the parts arrive in
// order and the first failure stops the rest. An answer `ok` false may still
// carry a flood wait, which then holds the bot as a 429 status would.
#include "alerts/telegram_bot_api.h"

#include <optional>

#include "alerts/bot_flood_gate.h"
#include "alerts/text_rules.h"
#include "platform/json_text.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace zf::alerts {

namespace {

constexpr const char* kDefaultBase = "https://api.telegram.org";

std::string method_address(std::string_view token, std::string_view method) {
  std::string url = bot_api_base();
  url += "/bot";
  url += token;
  url += '/';
  url += method;
  return url;
}

}  // namespace

std::string bot_api_base() {
  std::string base = platform::get_env("ZELOR_TELEGRAM_BOT_API_BASE").value_or(kDefaultBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

nlohmann::json telegram_bot_call(std::string_view token, std::string_view method, const Payload& payload,
                                 const CallOptions& options) {
  Request request;
  request.token = token;
  request.url = method_address(token, method);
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
  request.url = method_address(token, "sendMessage");
  request.content_type = "application/json";
  for (const std::string& part : alerts::split_telegram_message(message)) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["chat_id"] = std::string(chat_id);
    body["text"] = part;
    body["disable_notification"] = silent;
    request.body = platform::dump(body, {.spaced = true, .ascii = true});
    perform(request, options);
  }
}

}  // namespace zf::alerts
