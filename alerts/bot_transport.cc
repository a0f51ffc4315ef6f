// The transport under every Bot API call. Each request gets a fresh curl
// handle and connection (no reuse, "Connection: close"), so no state leaks
// between the threads that call. curl bounds only the connection; once the
// request goes out, the progress callback bounds each wait for data itself,
// because curl's own total time-out would also cut a slow but moving answer.
// The head callback decides on the final status before any body: a body that
// is not wanted is never waited for, and a 429's head starts the flood wait
// even when its body breaks off. A failed transfer is read into plain values
// (TransferFailure) and only then turned into a failure kind, so that
// mapping is a pure function and never sees curl's texts.
#include "alerts/bot_transport.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "alerts/bot_flood_gate.h"
#include "alerts/https_trust.h"
#include "platform/network_error.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace zf::alerts {

HttpStatusError::HttpStatusError(int status)
    : NetworkFailure("HTTP status " + std::to_string(status)), status_(status) {}

HttpStatusError::HttpStatusError(int status, const std::string& message) : NetworkFailure(message), status_(status) {}

FloodWaitError::FloodWaitError(std::optional<double> retry_after, bool sent)
    : HttpStatusError(429, sent ? "HTTP status 429" : "not sent: the Bot API's flood wait has not passed"),
      retry_after_(retry_after),
      sent_(sent) {}

ConnectionError::ConnectionError(ConnectionCause cause)
    : NetworkFailure("connection to the Bot API failed"), cause_(cause) {}

TimeoutError::TimeoutError() : NetworkFailure("the Bot API did not answer in time") {}

OtherNetworkError::OtherNetworkError(std::optional<int> error_number, std::optional<int> windows_error)
    : NetworkFailure("the connection to the Bot API broke"),
      error_number_(error_number),
      windows_error_(windows_error) {}

double clock_now(const CallOptions& options) {
  if (options.now) return options.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Enough for any Bot API error answer; more of a 429 body is not read.
constexpr std::size_t kFloodBodyLimit = 64 * 1024;

struct Transfer {
  CURL* curl = nullptr;
  bool read_body = false;
  bool stopped_early = false;
  long status = 0;          // of the final answer, once its head is read
  std::string retry_after;  // its Retry-After header
  std::string body;
  std::chrono::milliseconds timeout{};
  bool connected = false;
  bool timed_out = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  if (!success_status(t->status) && t->body.size() + size * count > kFloodBodyLimit) {
    t->stopped_early = true;
    return 0;
  }
  t->body.append(data, size * count);
  return size * count;
}

// The value of a header line named `name` (lower case; compared without case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (platform::ascii_lower(line.substr(0, name.size())) != name) return std::nullopt;
  return line.substr(name.size() + 1);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  std::size_t length = size * count;
  // The blank line that ends a final answer's head: when its body is not
  // wanted (a failed status, or a caller that only wants the status), the
  // transfer ends here, so a body that stalls or breaks off changes nothing.
  // A 429's body is read (bounded) for the wait it names.
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->retry_after.clear();  // a new answer's head; an interim one had its own
  } else if (auto value = header_value(line, "retry-after")) {
    t->retry_after = std::string(*value);
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      t->status = status;
      bool wanted = success_status(status) ? t->read_body : status == 429;
      if (!wanted) {
        t->stopped_early = true;
        return 0;
      }
    }
  }
  return length;
}

// curl bounds the connection itself; once connected, this bounds each wait
// for data by aborting when nothing moved for the whole time-out.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) return 0;
    t->connected = true;
    t->last_activity = now;
  }
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

TransferFailure read_failure(CURLcode code, CURL* curl) {
  TransferFailure failure;
  failure.code = code;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &failure.os_error);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  failure.connected = pretransfer > 0;
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    failure.verify_result = X509_V_OK;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &failure.verify_result);
  }
  return failure;
}

struct CurlHandle {
  CURL* curl;
  curl_slist* headers = nullptr;
  CurlHandle() : curl(curl_easy_init()) {
    if (curl == nullptr) throw std::bad_alloc();
  }
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  void header(const char* line) {
    curl_slist* next = curl_slist_append(headers, line);
    if (next == nullptr) throw std::bad_alloc();
    headers = next;
  }
};

bool plain_http(std::string_view url) { return platform::ascii_lower(url.substr(0, 7)) == "http://"; }

// Starts the wait an answer 429 asks for: the longer of its Retry-After
// header and its body's parameters.retry_after (a body cut short has none).
[[noreturn]] void flood_answer(const Request& request, const CallOptions& options, const Transfer& transfer) {
  const double at = clock_now(options);
  std::optional<double> wait = header_wait(transfer.retry_after, at);
  if (auto asked = answer_wait(nlohmann::json::parse(transfer.body, nullptr, false)))
    wait = std::max(wait.value_or(0), *asked);
  if (wait) hold(request.token, at, *wait);
  throw FloodWaitError(wait, true);
}

std::optional<int> nonzero(long value) {
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

[[noreturn]] void raise_failure(const TransferFailure& failure) {
  ConnectionCause cause;
  if (platform::current_system() == platform::System::kWindows) {
    cause.windows_error = nonzero(failure.os_error);
  } else {
    cause.error_number = nonzero(failure.os_error);
  }
  switch (failure.code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Once connected, this is an answer that is not HTTP (curl refuses
      // HTTP/0.9), not a fault of the address.
      if (failure.connected) throw OtherNetworkError(cause.error_number, cause.windows_error);
      throw std::invalid_argument("the Bot API address is not usable");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause.kind = ConnectionCause::Kind::kNameResolution;
      throw ConnectionError(cause);
    case CURLE_COULDNT_CONNECT:
      switch (platform::network_error_kind(failure.os_error)) {
        case platform::NetworkErrorKind::kRefused: cause.kind = ConnectionCause::Kind::kRefused; break;
        case platform::NetworkErrorKind::kTimedOut: cause.kind = ConnectionCause::Kind::kTimeout; break;
        default: cause.kind = ConnectionCause::Kind::kSystem;
      }
      throw ConnectionError(cause);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connection time-out is curl's; later waits are ours.
      if (failure.connected) throw TimeoutError();
      cause.kind = ConnectionCause::Kind::kTimeout;
      throw ConnectionError(cause);
    case CURLE_PEER_FAILED_VERIFICATION:
      cause.kind = ConnectionCause::Kind::kCertificate;
      // OpenSSL checks chain and name; a rejection after its approval can
      // only be curl's second host name check.
      cause.verify_code =
          static_cast<int>(failure.verify_result == X509_V_OK ? X509_V_ERR_HOSTNAME_MISMATCH : failure.verify_result);
      throw ConnectionError(cause);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      cause.kind = ConnectionCause::Kind::kTls;
      throw ConnectionError(cause);
    default:
      if (!failure.connected) {
        cause.kind = ConnectionCause::Kind::kSystem;
        throw ConnectionError(cause);
      }
      throw OtherNetworkError(cause.error_number, cause.windows_error);
  }
}

std::string perform(const Request& request, const CallOptions& options) {
  if (double left = wait_left(request.token, clock_now(options)); left > 0)
    throw FloodWaitError(left, false);
  alerts::curl_init_once();
  CurlHandle handle;
  CURL* curl = handle.curl;
  Transfer transfer;
  transfer.curl = curl;
  transfer.read_body = request.read_body;
  transfer.timeout = options.timeout;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // A proxy's answer to CONNECT is not the Bot API's head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  handle.header("Connection: close");
  handle.header("Expect:");
  if (request.content_type.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    handle.header(("Content-Type: " + request.content_type).c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);

  // Only an http base goes without TLS. curl reads a scheme in any case and
  // would take a base without one for http, which would send the token in
  // the clear.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  if (!plain_http(request.url)) (options.tls ? *options.tls : alerts::telegram_ssl_context()).apply(curl);

  CURLcode code = curl_easy_perform(curl);
  // Once a 429's head has arrived, its wait holds whatever became of the body.
  if (transfer.status == 429) flood_answer(request, options, transfer);
  if (transfer.timed_out) throw TimeoutError();
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_early))
    raise_failure(read_failure(code, curl));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) throw HttpStatusError(static_cast<int>(status));
  return std::move(transfer.body);
}

}  // namespace zf::alerts
