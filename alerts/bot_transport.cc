// The transport under every Bot API call. Each bot keeps one warm
// connection (HTTP/1.1 kept alive, TLS set up once): a curl handle with a
// multi handle of its own, whose cache holds that one connection. A caller
// leases it whole, so no two threads ever share a handle; a second caller
// at the same time gets a handle of its own, which is closed when the first
// is back. A lease is dropped on any failure, and an idle one once it has
// waited kIdleConnectionSeconds by the wall clock of the caller's Env
// (curl's own maximum age backs that up when the wall clock jumps back).
// Every other wait of the exchange is timed by that Env's steady clock.
//
// curl bounds only the connection; once the request goes out, the progress
// callback bounds each wait for data itself, because curl's own total
// time-out would also cut a slow but moving answer. The head callback
// decides on the final status before any body: a failed status ends the
// transfer there, and a 429's head starts the flood wait even when its body
// breaks off. A 2xx body that is not wanted is still read, so that the
// connection stays usable, but only for a short while: the answer already
// counts, and a body that stalls or breaks off only costs the connection.
//
// curl sends a request again by itself when a reused connection gave no
// answer at all, which could deliver an alert twice: its second start is
// refused unless nothing of the first had gone out. A failed transfer is
// read into plain values (TransferFailure) and only then turned into a
// failure kind, so that mapping is a pure function and never sees curl's
// texts.
#include "alerts/bot_transport.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/bot_flood_gate.h"
#include "alerts/https_trust.h"
#include "platform/env.h"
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

platform::Env& env_of(const CallOptions& options) {
  if (options.env == nullptr) throw std::logic_error("a Bot API call without its Env");
  return *options.env;
}

double clock_now(const CallOptions& options) { return env_of(options).wall_seconds(); }

namespace {

// Enough for any Bot API error answer; more of a 429 body is not read.
constexpr std::size_t kFloodBodyLimit = 64 * 1024;

struct Transfer {
  CURL* curl = nullptr;
  platform::Env* env = nullptr;  // whose steady clock times the waits
  bool read_body = false;
  bool stopped_early = false;
  long status = 0;          // of the final answer, once its head is read
  std::string retry_after;  // its Retry-After header
  std::string body;
  std::chrono::milliseconds timeout{};
  bool connected = false;   // the request has started going out
  bool timed_out = false;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  // A 2xx head whose body is not wanted: the answer counts already, and the
  // body is read only until `drain_until`, to keep the connection.
  bool answered = false;
  std::chrono::steady_clock::time_point drain_until;
  std::size_t drained = 0;
  // curl's starts of the request, and the bytes of it that went out.
  int starts = 0;
  std::size_t sent = 0;
  bool resend_refused = false;
};

// How long the rest of an answer that already counts may take to arrive
// before its connection is given up instead.
constexpr std::chrono::milliseconds kDrainTime{200};

bool success_status(long status) { return status >= 200 && status <= 299; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = t->env->steady_now();
  if (t->answered) {
    t->drained += size * count;
    if (t->drained > kFloodBodyLimit) {
      t->stopped_early = true;
      return 0;
    }
    return size * count;
  }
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
  t->last_activity = t->env->steady_now();
  std::size_t length = size * count;
  // The blank line that ends a final answer's head. A failed status other
  // than 429 ends the transfer here, so a body that stalls or breaks off
  // changes nothing; a 429's body is read (bounded) for the wait it names.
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
      if (success_status(status) && !t->read_body) {
        t->answered = true;
        t->drain_until = t->last_activity + kDrainTime;
      } else if (!success_status(status) && status != 429) {
        t->stopped_early = true;
        return 0;
      }
    }
  }
  return length;
}

// curl bounds the connection itself; once the request goes out, this bounds
// each wait for data by aborting when nothing moved for the whole time-out.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = t->env->steady_now();
  if (!t->connected) return 0;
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

// Called once the connection is made or reused, right before the request
// goes out; again only when curl wants to send it once more.
int on_start(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->starts++ > 0 && t->sent > 0) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->connected = true;
  t->last_activity = t->env->steady_now();
  return CURL_PREREQFUNC_OK;
}

// Called for every new socket before it connects: a second start that
// on_start would refuse does not even open its connection.
int on_socket(void* user, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  if (t->starts > 0 && t->sent > 0) {
    t->resend_refused = true;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// Counts what of the request went out (curl reports it after each send).
int on_trace(CURL*, curl_infotype type, char*, std::size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) static_cast<Transfer*>(user)->sent += size;
  return 0;
}

TransferFailure read_failure(CURLcode code, CURL* curl, const Transfer& transfer) {
  TransferFailure failure;
  failure.code = code;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &failure.os_error);
  failure.connected = transfer.connected;
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    failure.verify_result = X509_V_OK;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &failure.verify_result);
  }
  return failure;
}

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

// The one trust that verifies a TLS connection: which connections may be
// reused under it.
const TlsContext& trust_of(const CallOptions& options) {
  return options.tls ? *options.tls : alerts::telegram_ssl_context();
}

// Which kept connection a request may go on: one per bot, trust and kind.
std::string pool_key(const Request& request, const CallOptions& options) {
  std::string key = bot_of(request.token);
  key += plain_http(request.url) ? "|http" : "|https|" + std::to_string(trust_of(options).id());
  return key;
}

}  // namespace

// A curl handle and the multi handle whose cache keeps its one connection.
struct BotConnection::Slot {
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  std::string key;
  double last_used = 0;

  explicit Slot(std::string pool_key) : key(std::move(pool_key)) {
    multi = curl_multi_init();
    curl = curl_easy_init();
    if (multi == nullptr || curl == nullptr) {
      release();
      throw std::bad_alloc();
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  void release() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

using SlotPtr = std::unique_ptr<BotConnection::Slot>;

bool fresh_enough(const BotConnection::Slot& slot, double now) {
  double idle = now - slot.last_used;
  return idle >= 0 && idle < kIdleConnectionSeconds;
}

// The idle connections, one per key. Never freed: a worker may still be
// sending while the process runs its exit handlers.
class Pool {
 public:
  static Pool& get() {
    static Pool* const pool = new Pool();
    return *pool;
  }

  SlotPtr take(const std::string& key, double now) {
    std::vector<SlotPtr> stale;
    SlotPtr found;
    {
      std::lock_guard lock(mutex_);
      if (auto it = idle_.find(key); it != idle_.end()) {
        found = std::move(it->second);
        idle_.erase(it);
      }
      sweep(now, stale);
    }
    if (found && !fresh_enough(*found, now)) found.reset();
    return found ? std::move(found) : std::make_unique<BotConnection::Slot>(key);
  }

  void give(SlotPtr slot, double now) {
    slot->last_used = now;
    std::vector<SlotPtr> stale;
    std::lock_guard lock(mutex_);
    sweep(now, stale);
    // A second handle, made while this one was busy, is not kept.
    idle_.try_emplace(slot->key, std::move(slot));
    // `stale` and a refused `slot` are closed here, after the map is settled.
  }

  void clear() {
    std::map<std::string, SlotPtr> idle;
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }

 private:
  void sweep(double now, std::vector<SlotPtr>& stale) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (fresh_enough(*it->second, now)) {
        ++it;
      } else {
        stale.push_back(std::move(it->second));
        it = idle_.erase(it);
      }
    }
  }

  std::mutex mutex_;
  std::map<std::string, SlotPtr> idle_;
};

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

// Runs the transfer on the slot's multi handle. Like curl_easy_perform,
// except that the wait ends in time for a draining answer's bound. Returns
// curl's result; a drain cut short counts as CURLE_OK with `cut` set.
CURLcode run(BotConnection::Slot& slot, Transfer& transfer, bool& cut) {
  CURLMcode added = curl_multi_add_handle(slot.multi, slot.curl);
  if (added != CURLM_OK) return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  cut = false;
  while (true) {
    int running = 0;
    CURLMcode performed = curl_multi_perform(slot.multi, &running);
    if (performed != CURLM_OK) {
      code = performed == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* message = curl_multi_info_read(slot.multi, &left);
      code = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (transfer.answered) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.drain_until - transfer.env->steady_now());
      if (left <= std::chrono::milliseconds::zero()) {
        cut = true;
        break;
      }
      wait = std::min(wait, left);
    }
    CURLMcode polled = curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (polled != CURLM_OK) {
      code = polled == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
  }
  // A transfer taken off before its end closes its connection.
  curl_multi_remove_handle(slot.multi, slot.curl);
  return code;
}

// One exchange on `slot`; throws the failure kinds. True when the connection
// is left fit for the next request.
bool exchange(BotConnection::Slot& slot, const Request& request, const CallOptions& options, std::string& body) {
  CURL* curl = slot.curl;
  // Every option anew; the connection, the name cache and the TLS session
  // stay with the handles.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.curl = curl;
  transfer.env = &env_of(options);
  transfer.read_body = request.read_body;
  transfer.timeout = options.timeout;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionSeconds));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_start);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
  // The trace is how curl tells what went out; its texts go nowhere.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &on_trace);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  // A proxy's answer to CONNECT is not the Bot API's head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  HeaderList headers;
  headers.add("Expect:");
  if (request.content_type.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    headers.add("Content-Type: " + request.content_type);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  // Only an http base goes without TLS. curl reads a scheme in any case and
  // would take a base without one for http, which would send the token in
  // the clear.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "https");
  if (!plain_http(request.url)) trust_of(options).apply(curl);

  bool cut = false;
  CURLcode code = run(slot, transfer, cut);
  // Once a 429's head has arrived, its wait holds whatever became of the body.
  if (transfer.status == 429) flood_answer(request, options, transfer);
  if (transfer.answered) return code == CURLE_OK && !cut && !transfer.stopped_early;
  if (transfer.timed_out) throw TimeoutError();
  if (transfer.resend_refused) {
    // The request may have reached the server: the caller decides.
    TransferFailure failure = read_failure(CURLE_RECV_ERROR, curl, transfer);
    failure.connected = true;
    raise_failure(failure);
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_early))
    raise_failure(read_failure(code, curl, transfer));

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) throw HttpStatusError(static_cast<int>(status));
  body = std::move(transfer.body);
  return code == CURLE_OK;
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

BotConnection::BotConnection(const CallOptions& options) : options_(options) {}

BotConnection::~BotConnection() {
  if (!slot_) return;
  try {
    Pool::get().give(std::move(slot_), clock_now(options_));
  } catch (...) {
    // Not kept, then: the next request connects anew.
  }
}

std::string BotConnection::perform(const Request& request) {
  if (double left = wait_left(request.token, clock_now(options_)); left > 0) throw FloodWaitError(left, false);
  alerts::curl_init_once();
  std::string key = pool_key(request, options_);
  if (slot_ && slot_->key != key) Pool::get().give(std::move(slot_), clock_now(options_));
  if (!slot_) slot_ = Pool::get().take(key, clock_now(options_));
  std::string body;
  bool reusable = false;
  try {
    reusable = exchange(*slot_, request, options_, body);
  } catch (...) {
    slot_.reset();
    throw;
  }
  if (!reusable) slot_.reset();
  return body;
}

std::string perform(const Request& request, const CallOptions& options) {
  BotConnection connection(options);
  return connection.perform(request);
}

void close_idle_bot_connections() { Pool::get().clear(); }

}  // namespace zf::alerts
