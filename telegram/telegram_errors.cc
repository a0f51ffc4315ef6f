/*
 * Maps TDLib's JSON error objects to TelegramError values and gives each kind a stable name.
 * error_from_td compares the whole message with a table of fixed texts, then tries the two
 * flood-wait prefixes through number_after, then the session-lock prefix, and otherwise settles on
 * kRequestFailed. The message alone picks the kind; the numeric code is only carried along.
 * Nothing is kept between calls.
 */
#include "telegram/telegram_errors.h"

#include <charconv>

namespace zf::telegram {

std::string_view TelegramError::type_name() const {
  switch (kind_) {
    case ErrorKind::kRequestFailed: return "RPCError";
    case ErrorKind::kLibraryMissing: return "LibraryMissingError";
    case ErrorKind::kTimeout: return "TimeoutError";
    case ErrorKind::kSessionBusy: return "SessionBusyError";
    case ErrorKind::kClosed: return "ClientClosedError";
    case ErrorKind::kUnauthorized: return "UnauthorizedError";
    case ErrorKind::kPhoneCodeInvalid: return "PhoneCodeInvalidError";
    case ErrorKind::kPhoneCodeExpired: return "PhoneCodeExpiredError";
    case ErrorKind::kPasswordHashInvalid: return "PasswordHashInvalidError";
    case ErrorKind::kPhoneNumberInvalid: return "PhoneNumberInvalidError";
    case ErrorKind::kApiIdInvalid: return "ApiIdInvalidError";
    case ErrorKind::kSessionRevoked: return "SessionRevokedError";
    case ErrorKind::kAuthKeyUnregistered: return "AuthKeyUnregisteredError";
    case ErrorKind::kFloodWait: return "FloodWaitError";
    case ErrorKind::kPasswordNeeded: return "SessionPasswordNeededError";
  }
  // Reached only if kind_ holds a value outside the enumerators. With no default in the switch,
  // compilers can warn when a new kind has no name here.
  return "RPCError";
}

namespace {

// The number after `prefix` at the start of `text`, or -1.
int number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return -1;
  text.remove_prefix(prefix.size());
  int value = -1;
  // Parsing stops at the first non-digit, so "17 s" gives 17. An empty rest or a number too large
  // for int sets ec and ends in -1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return -1;
  return value;
}

}  // namespace

TelegramError error_from_td(const nlohmann::json& error) {
  // A missing member takes the default; one of the wrong type makes value() throw.
  int code = error.value("code", 0);
  std::string message = error.value("message", std::string());
  struct Known {
    std::string_view text;
    ErrorKind kind;
  };
  static constexpr Known kKnown[] = {
      {"PHONE_CODE_INVALID", ErrorKind::kPhoneCodeInvalid},
      {"PHONE_CODE_EXPIRED", ErrorKind::kPhoneCodeExpired},
      {"PASSWORD_HASH_INVALID", ErrorKind::kPasswordHashInvalid},
      {"PHONE_NUMBER_INVALID", ErrorKind::kPhoneNumberInvalid},
      {"API_ID_INVALID", ErrorKind::kApiIdInvalid},
      {"SESSION_REVOKED", ErrorKind::kSessionRevoked},
      {"AUTH_KEY_UNREGISTERED", ErrorKind::kAuthKeyUnregistered},
      {"SESSION_PASSWORD_NEEDED", ErrorKind::kPasswordNeeded},
      {"Unauthorized", ErrorKind::kUnauthorized},
      {"Request aborted", ErrorKind::kClosed},
  };
  for (const auto& known : kKnown) {
    if (message == known.text) return TelegramError(known.kind, message, code);
  }
  // Zero seconds is still a flood wait, hence >= 0 against number_after's -1.
  if (int seconds = number_after(message, "Too Many Requests: retry after "); seconds >= 0)
    return TelegramError(ErrorKind::kFloodWait, message, code, seconds);
  if (int seconds = number_after(message, "FLOOD_WAIT_"); seconds >= 0)
    return TelegramError(ErrorKind::kFloodWait, message, code, seconds);
  if (message.starts_with("Can't lock file")) return TelegramError(ErrorKind::kSessionBusy, message, code);
  // Keeps what() from being empty: code 500 gives "Telegram error 500".
  if (message.empty()) message = "Telegram error " + std::to_string(code);
  return TelegramError(ErrorKind::kRequestFailed, message, code);
}

}  // namespace zf::telegram
