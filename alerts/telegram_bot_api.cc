#include "alerts/telegram_bot_api.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <ctime>
#include <memory>
#include <mutex>

#include "alerts/bot_flood_gate.h"
#include "platform/paths.h"
#include "alerts/text_rules.h"
#include "platform/json_text.h"
#include "platform/platform.h"
#include "platform/release.h"
#include "alerts/https_trust.h"

namespace zf::bot_api {

namespace {

constexpr const char* kDefaultBase = "https://api.telegram.org";
constexpr const char* kLogName = "zelor_fenwa_bot_error.log";

std::optional<int> nonzero(long value) {
  if (value == 0) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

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

JsonDecodeError::JsonDecodeError() : std::invalid_argument("the Bot API answer is not JSON") {}

InvalidAnswerError::InvalidAnswerError() : std::invalid_argument("Resposta inválida") {}

BotAPIError::BotAPIError(std::optional<std::int64_t> code)
    : std::invalid_argument("Telegram recusou a operação"), code_(code) {}

// ---------------------------------------------------------------------------
// Transport

namespace {

struct Request {
  std::string token;  // whose flood wait applies
  std::string url;
  std::string content_type;  // empty: GET without body
  std::string body;
  bool read_body = false;
};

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

// The value of a header line named `name` (compared without case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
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

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool was_connected(CURL* curl) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0;
}

// curl's own error texts are never used: they can hold the address, and so
// the token.
[[noreturn]] void raise_failure(CURLcode code, CURL* curl) {
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  ConnectionCause cause;
#ifdef _WIN32
  cause.windows_error = nonzero(os_error);
#else
  cause.error_number = nonzero(os_error);
#endif
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // Once connected, this is an answer that is not HTTP (curl refuses
      // HTTP/0.9), not a fault of the address.
      if (was_connected(curl)) throw OtherNetworkError(cause.error_number, cause.windows_error);
      throw std::invalid_argument("the Bot API address is not usable");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause.kind = ConnectionCause::Kind::kNameResolution;
      throw ConnectionError(cause);
    case CURLE_COULDNT_CONNECT:
      cause.kind = os_error == ECONNREFUSED  ? ConnectionCause::Kind::kRefused
                   : os_error == ETIMEDOUT ? ConnectionCause::Kind::kTimeout
                                           : ConnectionCause::Kind::kSystem;
      throw ConnectionError(cause);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connection time-out is curl's; later waits are ours.
      if (was_connected(curl)) throw TimeoutError();
      cause.kind = ConnectionCause::Kind::kTimeout;
      throw ConnectionError(cause);
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      cause.kind = ConnectionCause::Kind::kCertificate;
      // OpenSSL checks chain and name; a rejection after its approval can
      // only be curl's second host name check.
      cause.verify_code = static_cast<int>(result == X509_V_OK ? X509_V_ERR_HOSTNAME_MISMATCH : result);
      throw ConnectionError(cause);
    }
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
      if (!was_connected(curl)) {
        cause.kind = ConnectionCause::Kind::kSystem;
        throw ConnectionError(cause);
      }
      throw OtherNetworkError(cause.error_number, cause.windows_error);
  }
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
  void header(const char* line) {
    curl_slist* next = curl_slist_append(headers, line);
    if (next == nullptr) throw std::bad_alloc();
    headers = next;
  }
};

bool plain_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

double clock_now(const CallOptions& options) {
  if (options.now) return options.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts the wait an answer 429 asks for: the longer of its Retry-After
// header and its body's parameters.retry_after (a body cut short has none).
[[noreturn]] void flood_answer(const Request& request, const CallOptions& options, const Transfer& transfer) {
  const double at = clock_now(options);
  std::optional<double> wait = flood_gate::header_wait(transfer.retry_after, at);
  if (auto asked = flood_gate::answer_wait(nlohmann::json::parse(transfer.body, nullptr, false)))
    wait = std::max(wait.value_or(0), *asked);
  if (wait) flood_gate::hold(request.token, at, *wait);
  throw FloodWaitError(wait, true);
}

// Sends one request on its own connection unless the bot's flood wait holds;
// returns the 2xx body (empty unless asked for), throws the failure kinds
// otherwise.
std::string perform(const Request& request, const CallOptions& options) {
  if (double left = flood_gate::wait_left(request.token, clock_now(options)); left > 0)
    throw FloodWaitError(left, false);
  curl_global();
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
  if (!plain_http(request.url)) (options.tls ? *options.tls : telegram_tls::telegram_ssl_context()).apply(curl);

  CURLcode code = curl_easy_perform(curl);
  // Once a 429's head has arrived, its wait holds whatever became of the body.
  if (transfer.status == 429) flood_answer(request, options, transfer);
  if (transfer.timed_out) throw TimeoutError();
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped_early)) raise_failure(code, curl);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) throw HttpStatusError(static_cast<int>(status));
  return std::move(transfer.body);
}

std::string method_address(std::string_view token, std::string_view method) {
  std::string url = bot_api_base();
  url += "/bot";
  url += token;
  url += '/';
  url += method;
  return url;
}

std::string form_encode(const Payload& payload) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string body;
  for (const auto& [name, value] : payload) {
    if (!body.empty()) body += '&';
    encode(body, name);
    body += '=';
    encode(body, value);
  }
  return body;
}

// JSON text in UTF-8, or UTF-16/UTF-32 told apart by a byte-order mark or by
// where the zero bytes of the first characters fall.
nlohmann::json decode_json(const std::string& raw) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  auto starts = [&](std::string_view prefix) { return std::string_view(raw).starts_with(prefix); };
  enum { kUtf8, k16be, k16le, k32be, k32le } encoding = kUtf8;
  std::size_t skip = 0;
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) {
    encoding = k32be, skip = 4;
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    encoding = k32le, skip = 4;
  } else if (starts("\xFE\xFF"sv)) {
    encoding = k16be, skip = 2;
  } else if (starts("\xFF\xFE"sv)) {
    encoding = k16le, skip = 2;
  } else if (starts("\xEF\xBB\xBF"sv)) {
    skip = 3;
  } else if (raw.size() >= 4) {
    if (b(0) == 0) encoding = b(1) ? k16be : k32be;
    else if (b(1) == 0) encoding = (b(2) || b(3)) ? k16le : k32le;
  } else if (raw.size() == 2) {
    if (b(0) == 0) encoding = k16be;
    else if (b(1) == 0) encoding = k16le;
  }
  nlohmann::json answer;
  switch (encoding) {
    case kUtf8:
      answer = json_text::parse(std::string_view(raw).substr(skip));
      break;
    case k16be:
    case k16le: {
      if ((raw.size() - skip) % 2 != 0) throw JsonDecodeError();
      std::u16string units;
      for (std::size_t i = skip; i + 1 < raw.size(); i += 2)
        units += static_cast<char16_t>(encoding == k16be ? (b(i) << 8) | b(i + 1) : (b(i + 1) << 8) | b(i));
      answer = json_text::parse(units);
      break;
    }
    default: {
      if ((raw.size() - skip) % 4 != 0) throw JsonDecodeError();
      std::u32string units;
      for (std::size_t i = skip; i + 3 < raw.size(); i += 4) {
        std::uint32_t v = encoding == k32be
                              ? (std::uint32_t{b(i)} << 24) | (b(i + 1) << 16) | (b(i + 2) << 8) | b(i + 3)
                              : (std::uint32_t{b(i + 3)} << 24) | (b(i + 2) << 16) | (b(i + 1) << 8) | b(i);
        units += static_cast<char32_t>(v);
      }
      answer = json_text::parse(units);
    }
  }
  if (answer.is_discarded()) throw JsonDecodeError();
  return answer;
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
    request.body = form_encode(payload);
  }
  nlohmann::json answer = decode_json(perform(request, options));
  if (!answer.is_object()) throw InvalidAnswerError();
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) throw InvalidAnswerError();
  if (!ok->get<bool>()) {
    if (auto wait = flood_gate::answer_wait(answer)) flood_gate::hold(token, clock_now(options), *wait);
    std::optional<std::int64_t> code;
    auto error_code = answer.find("error_code");
    if (error_code != answer.end() && error_code->is_number_integer()) {
      if (error_code->is_number_unsigned()) {
        auto value = error_code->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(value);
      } else {
        code = error_code->get<std::int64_t>();
      }
    }
    throw BotAPIError(code);
  }
  return answer;
}

void send_bot_alert(std::string_view token, std::string_view chat_id, std::string_view message,
                    const CallOptions& options) {
  Request request;
  request.token = token;
  request.url = method_address(token, "sendMessage");
  request.content_type = "application/json";
  for (const std::string& part : text_rules::split_telegram_message(message)) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["chat_id"] = std::string(chat_id);
    body["text"] = part;
    body["disable_notification"] = false;
    request.body = json_text::dump(body, {.spaced = true, .ascii = true});
    perform(request, options);
  }
}

// ---------------------------------------------------------------------------
// Token clean-up

namespace {

bool removed_from_token(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// Length of the well-formed UTF-8 sequence at `text[i]` and its code point;
// 0 for a malformed one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
    length = 2, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  out = value;
  return length;
}

}  // namespace

std::string normalize_bot_token(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8(value, i, c);
    if (length == 0) {
      clean += value[i++];  // a stray byte is kept as it is
      continue;
    }
    if (!removed_from_token(c)) clean.append(value.substr(i, length));
    i += length;
  }
  return clean;
}

// ---------------------------------------------------------------------------
// Notice and diagnostic record

namespace {

struct Classification {
  std::string category;
  std::string message;
};

std::string message_for_code(std::int64_t code) {
  switch (code) {
    case 401: return "O Telegram recusou o token atual.";
    case 403:
      return "O bot não tem permissão para enviar. Abra seu bot no Telegram e toque em Iniciar; confira se ele "
             "está bloqueado.";
    case 404:
      return "O endereço do bot não foi encontrado. Confira se colou somente o token completo e atual do "
             "BotFather, sem URL ou prefixo bot. Não é necessário enviar /windows.";
    case 400: return "O Telegram recusou os dados da solicitação ou o destinatário.";
    case 409: return "Há conflito na leitura de mensagens do bot.";
    case 429: return "O Telegram limitou as tentativas. Aguarde antes de tentar novamente.";
    default: return "O Telegram recusou a solicitação.";
  }
}

struct Cause {
  std::optional<ConnectionCause::Kind> kind;  // set for a connection failure's cause
  bool timeout = false;
  std::optional<int> error_number;
  std::optional<int> windows_error;
  std::optional<int> verify_code;
};

Cause cause_of(const std::exception& failure) {
  Cause cause;
  if (const auto* connection = dynamic_cast<const ConnectionError*>(&failure)) {
    const ConnectionCause& c = connection->cause();
    cause.kind = c.kind;
    cause.timeout = c.kind == ConnectionCause::Kind::kTimeout;
    cause.error_number = c.error_number;
    cause.windows_error = c.windows_error;
    cause.verify_code = c.verify_code;
  } else if (dynamic_cast<const TimeoutError*>(&failure)) {
    cause.timeout = true;
  } else if (const auto* other = dynamic_cast<const OtherNetworkError*>(&failure)) {
    cause.error_number = other->error_number();
    cause.windows_error = other->windows_error();
  }
  return cause;
}

Classification classify(const std::exception& failure, const Cause& cause) {
  std::optional<std::int64_t> code;
  if (const auto* status = dynamic_cast<const HttpStatusError*>(&failure)) code = status->status();
  if (const auto* refused = dynamic_cast<const BotAPIError*>(&failure)) code = refused->code();
  using Kind = ConnectionCause::Kind;
  if (code) return {"HTTP-" + std::to_string(*code), message_for_code(*code)};
  if (cause.kind == Kind::kCertificate)
    return {"TLS-CERTIFICADO", "O aplicativo não conseguiu validar o certificado HTTPS do Telegram."};
  if (cause.kind == Kind::kTls) return {"TLS", "Falha na conexão segura HTTPS com o Telegram."};
  if (cause.timeout) return {"TIMEOUT", "O Telegram não respondeu dentro do prazo."};
  if (cause.kind == Kind::kNameResolution)
    return {"DNS", "O aplicativo não conseguiu localizar o endereço do Telegram."};
  if (cause.kind == Kind::kRefused) return {"CONEXAO-RECUSADA", "A conexão com o Telegram foi recusada."};
  if (dynamic_cast<const JsonDecodeError*>(&failure) || dynamic_cast<const nlohmann::json::parse_error*>(&failure))
    return {"RESPOSTA-JSON", "A resposta recebida não é um JSON válido da API do Telegram."};
  if (dynamic_cast<const std::invalid_argument*>(&failure) || dynamic_cast<const std::out_of_range*>(&failure) ||
      dynamic_cast<const nlohmann::json::type_error*>(&failure) ||
      dynamic_cast<const nlohmann::json::out_of_range*>(&failure))
    return {"RESPOSTA-INVALIDA",
            "O aplicativo recebeu dados inesperados ou não conseguiu preparar a solicitação."};
  return {"REDE", "Falha de comunicação com o Telegram."};
}

std::string diagnostic_id() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  char text[16];
  std::snprintf(text, sizeof text, "BOT-%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string utc_now_iso() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros % 1000000));
  return text;
}

// One write of one whole line, so that concurrent records never interleave.
void append_line(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

std::string notice(std::string_view stage, const std::exception& failure,
                   const std::function<std::filesystem::path()>& log_dir) {
  Cause cause = cause_of(failure);
  Classification chosen = classify(failure, cause);
  std::string id = diagnostic_id();
  try {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["date"] = utc_now_iso();
    record["version"] = release_config::APP_VERSION();
    record["id"] = id;
    record["stage"] = std::string(stage);
    record["category"] = chosen.category;
    if (cause.error_number) record["errno"] = *cause.error_number;
    if (cause.windows_error) record["winerror"] = *cause.windows_error;
    if (cause.verify_code) record["verify_code"] = *cause.verify_code;
#ifdef _WIN32
    const char* line_break = "\r\n";
#else
    const char* line_break = "\n";
#endif
    append_line(log_dir() / kLogName, json_text::dump(record, {.spaced = true, .ascii = false}) + line_break);
  } catch (const std::exception&) {
    // The notice matters more than its record.
  }
  return "Falha em " + std::string(stage) + ": " + chosen.message + " Diagnóstico: " + id + " / " +
         chosen.category + ". Envie uma foto desta mensagem ao suporte, sem o token.";
}

}  // namespace

std::string bot_failure_notice(std::string_view stage, const std::exception& failure) {
  return notice(stage, failure, [] { return app_paths::data_dir(); });
}

std::string bot_failure_notice(std::string_view stage, const std::exception& failure,
                               const std::filesystem::path& log_dir) {
  return notice(stage, failure, [&] { return log_dir; });
}

}  // namespace zf::bot_api
