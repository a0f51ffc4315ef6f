// The Telegram Bot API client: the dashboard's method calls, the monitor's
// alert delivery, token clean-up and the translation of a failed call into a
// notice plus one diagnostic record. Every call opens its own connection,
// bounded by a time-out, and closes it; callable from any thread.
//
// Failure texts here are fixed: none ever holds the token, a request address,
// a response body or text from the HTTP library.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zf::telegram_tls {
class TlsContext;
}

namespace zf::bot_api {

// Every failure of the exchange itself: HTTP status, connection, time-out,
// other network failure.
class NetworkFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The final answer's status was outside 200-299.
class HttpStatusError : public NetworkFailure {
 public:
  explicit HttpStatusError(int status);
  int status() const { return status_; }

 protected:
  HttpStatusError(int status, const std::string& message);

 private:
  int status_;
};

// Telegram's flood control, status 429: either its answer (`sent`), whose
// wait now holds every call with the same bot (bot_flood_gate.h), or a call
// that was not sent because such a wait has not passed yet.
class FloodWaitError : public HttpStatusError {
 public:
  FloodWaitError(std::optional<double> retry_after, bool sent);
  // Seconds still to wait, when known.
  std::optional<double> retry_after() const { return retry_after_; }
  bool sent() const { return sent_; }

 private:
  std::optional<double> retry_after_;
  bool sent_;
};

// Why a request could not be sent.
struct ConnectionCause {
  enum class Kind { kNameResolution, kRefused, kCertificate, kTls, kTimeout, kSystem };
  Kind kind = Kind::kSystem;
  std::optional<int> error_number;   // the system's errno, when it gave one
  std::optional<int> windows_error;  // Windows only
  std::optional<int> verify_code;    // certificate verification result
};

// Name resolution, TCP connection or TLS handshake failed, or took longer
// than the time-out: nothing was sent.
class ConnectionError : public NetworkFailure {
 public:
  explicit ConnectionError(ConnectionCause cause);
  const ConnectionCause& cause() const { return cause_; }

 private:
  ConnectionCause cause_;
};

// The request was sent and no data arrived within the time-out.
class TimeoutError : public NetworkFailure {
 public:
  TimeoutError();
};

// The connection broke while the answer was awaited or read.
class OtherNetworkError : public NetworkFailure {
 public:
  OtherNetworkError(std::optional<int> error_number, std::optional<int> windows_error);
  std::optional<int> error_number() const { return error_number_; }
  std::optional<int> windows_error() const { return windows_error_; }

 private:
  std::optional<int> error_number_;
  std::optional<int> windows_error_;
};

// A 2xx body that is not JSON (an empty one included).
class JsonDecodeError : public std::invalid_argument {
 public:
  JsonDecodeError();
};

// JSON that is not an object with a boolean `ok`: "Resposta inválida".
class InvalidAnswerError : public std::invalid_argument {
 public:
  InvalidAnswerError();
};

// The Bot API answered `ok` false. `code` is its `error_code` when that is a
// JSON integer. The message is always "Telegram recusou a operação".
class BotAPIError : public std::invalid_argument {
 public:
  explicit BotAPIError(std::optional<std::int64_t> code);
  std::optional<std::int64_t> code() const { return code_; }

 private:
  std::optional<std::int64_t> code_;
};

// Form fields in the order they are sent.
using Payload = std::vector<std::pair<std::string, std::string>>;

struct CallOptions {
  // Bounds connecting, and every later wait for data.
  std::chrono::milliseconds timeout{15000};
  // Null: telegram_tls::telegram_ssl_context().
  const telegram_tls::TlsContext* tls = nullptr;
  // Seconds since the epoch, for the flood wait; null: the system clock.
  std::function<double()> now;
};

// ZELOR_TELEGRAM_BOT_API_BASE when set, else the public Bot API; every
// trailing "/" removed. Read anew on every call.
std::string bot_api_base();

// Every request, each part of an alert included, first asks the flood gate:
// while a wait that Telegram asked for holds, nothing is sent and
// FloodWaitError is thrown. An answer 429 starts such a wait from its
// Retry-After header or its parameters.retry_after, whichever is longer.

// Calls `method`: a form-encoded POST when `payload` has entries, else a GET
// without body. Returns the answer object (its `ok` is true); throws the
// kinds above.
nlohmann::json telegram_bot_call(std::string_view token, std::string_view method, const Payload& payload = {},
                                 const CallOptions& options = {});

// Sends `message` to `chat_id` through sendMessage, one JSON POST per part
// (split beyond 4000 code points); a 2xx status counts as sent. Stops at the
// first failure, which reaches the caller; parts already sent stay sent.
void send_bot_alert(std::string_view token, std::string_view chat_id, std::string_view message,
                    const CallOptions& options = {});

// `value` without white space (the 29 Unicode white-space characters) and
// without U+200B, U+200C, U+200D and U+FEFF; nothing else changes.
std::string normalize_bot_token(std::string_view value);

// The one-line notice for a failed step of the bot set-up, naming a fresh
// diagnostic id and the failure's category; appends one record with the same
// id to "zelor_fenwa_bot_error.log" in the data directory (a failing log is
// ignored).
std::string bot_failure_notice(std::string_view stage, const std::exception& failure);
// The same with the log in `log_dir`.
std::string bot_failure_notice(std::string_view stage, const std::exception& failure,
                               const std::filesystem::path& log_dir);

}  // namespace zf::bot_api
