// One Bot API request on the bot's warm connection, and what can go wrong
// with it: the failure kinds of the exchange itself (status, connection,
// time-out, broken connection) and the reading of a failed transfer into one
// of them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zf::alerts {
class TlsContext;
}
namespace zf::platform {
class Env;
}

namespace zf::alerts {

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

struct CallOptions {
  // The caller's: its clocks time the flood wait, the idle connection and
  // every wait for data, and its environment may name another Bot API base.
  // Required; a call without one throws std::logic_error.
  platform::Env* env = nullptr;
  // Bounds connecting, and every later wait for data.
  std::chrono::milliseconds timeout{15000};
  // Null: alerts::telegram_ssl_context().
  const alerts::TlsContext* tls = nullptr;
};

// The Env of `options`; throws std::logic_error when it has none.
platform::Env& env_of(const CallOptions& options);
// Seconds since the epoch by that Env's wall clock, for the flood wait.
double clock_now(const CallOptions& options);

struct Request {
  std::string token;  // whose flood wait applies
  std::string url;
  std::string content_type;  // empty: GET without body
  std::string body;
  bool read_body = false;
};

// How long a connection to the Bot API is kept unused before it is dropped,
// by the wall clock of the caller's Env: well below the minute or more that servers
// keep an idle connection open, so that a request does not meet one the
// server has just closed.
inline constexpr double kIdleConnectionSeconds = 30;

// The bot's warm connection (HTTP/1.1 kept alive, TLS set up once), held by
// one caller at a time, so that the parts of an alert go out on it one after
// another. Taken from the process's pool on the first request (or made when
// none is idle) and handed back when this ends, unless a request failed: a
// failure drops it. One idle connection is kept per bot and trust (plain
// http apart); any thread, none shared.
class BotConnection {
 public:
  explicit BotConnection(const CallOptions& options);
  ~BotConnection();
  BotConnection(const BotConnection&) = delete;
  BotConnection& operator=(const BotConnection&) = delete;

  // Sends `request` unless the bot's flood wait holds; returns the 2xx body
  // (empty unless asked for), throws the failure kinds above otherwise. An
  // answer 429 starts the wait it names. A request that met a connection
  // found closed is sent again on a new one only when none of its bytes had
  // gone out; otherwise the failure reaches the caller.
  std::string perform(const Request& request);

  struct Slot;

 private:
  const CallOptions& options_;
  std::unique_ptr<Slot> slot_;
};

// One request on a connection of its own lease (see BotConnection).
std::string perform(const Request& request, const CallOptions& options);

// Closes every idle connection of the pool now; those in use are left to
// their callers.
void close_idle_bot_connections();

// What a failed transfer left behind, as read from its handle.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  long os_error = 0;          // CURLINFO_OS_ERRNO: errno, or a Windows error there
  bool connected = false;     // the request had started going out
  long verify_result = 0;     // CURLINFO_SSL_VERIFYRESULT, X509_V_OK when none
};

// The failure kind for it; nothing but `failure` decides. curl's own error
// texts are never used: they can hold the address, and so the token.
[[noreturn]] void raise_failure(const TransferFailure& failure);

}  // namespace zf::alerts
