// Typed failures of the Telegram layer. TDLib's `error` objects, our own
// time-outs and the session lock become one TelegramError here, so callers
// (the dashboard's friendly_error, the pipeline's delivery details) decide by
// kind and never by parsing raw text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zf::telegram {

enum class ErrorKind {
  kRequestFailed,       // any other TDLib error; code() and what() tell more
  kLibraryMissing,      // libtdjson could not be loaded
  kTimeout,             // no answer within our own time-out
  kSessionBusy,         // another process (or client) holds the session
  kClosed,              // the client closed while the request was pending
  kUnauthorized,        // the request needs a logged-in account
  kPhoneCodeInvalid,
  kPhoneCodeExpired,
  kPasswordHashInvalid,
  kPhoneNumberInvalid,  // may arrive with code 406; never dropped
  kApiIdInvalid,
  kSessionRevoked,      // TDLib reports it as logging out, then closed
  kAuthKeyUnregistered,
  kFloodWait,           // retry_after_seconds() says how long
  kPasswordNeeded,      // the two-step password is still to be given
};

class TelegramError : public std::runtime_error {
 public:
  TelegramError(ErrorKind kind, const std::string& message, int code = 0, int retry_after_seconds = 0)
      : std::runtime_error(message), kind_(kind), code_(code), retry_after_(retry_after_seconds) {}

  ErrorKind kind() const { return kind_; }
  // TDLib's numeric code, 0 for failures of our own.
  int code() const { return code_; }
  int retry_after_seconds() const { return retry_after_; }
  // A short stable name of the kind ("FloodWaitError"...), for logs and
  // delivery details.
  std::string_view type_name() const;

 private:
  ErrorKind kind_;
  int code_;
  int retry_after_;
};

// The typed error for one TDLib `error` object (code and message).
TelegramError error_from_td(const nlohmann::json& error);

}  // namespace zf::telegram
