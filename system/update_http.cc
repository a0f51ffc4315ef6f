// Update traffic trusts the shipped bundle alone, never the system's store:
// a feed or download signed by a certificate someone added to the machine
// must not pass. Redirects stay on HTTPS; the body streams to the caller so
// a download is never held whole in memory.
#include "system/update_http.h"

#include <curl/curl.h>

#include <exception>
#include <memory>

#include "alerts/https_trust.h"
#include "platform/path_text.h"

namespace zf::system {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const std::function<void(std::string_view)>* on_body = nullptr;
  bool body_started = false;
  long bad_status = 0;
  std::exception_ptr error;
};

bool success_status(long code) { return code >= 200 && code <= 299; }

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!success_status(code)) {
    transfer->bad_status = code;
    return 0;
  }
  transfer->body_started = true;
  try {
    (*transfer->on_body)(std::string_view(data, size * count));
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;
  }
  return size * count;
}

// Failures that mean no usable answer arrived, whenever they happen.
bool answer_never_came(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_HTTP_RETURNED_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

void get(const Request& request, const std::function<void(std::string_view)>& on_body) {
  alerts::curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  bool accept_given = false;
  for (const auto& header : request.headers) {
    if (header.rfind("Accept:", 0) == 0) accept_given = true;
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  // Without this curl would add "Accept: */*" of its own.
  if (!accept_given) headers.reset(curl_slist_append(headers.release(), "Accept:"));

  Transfer transfer{.curl = curl.get(), .on_body = &on_body};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Only HTTPS, also after a redirect: the trust below must cover every hop.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // UTF-8 on every system, as OpenSSL opens it: a Windows path's c_str() is
  // wide, which curl would read as a wrong file name and so trust nothing.
  const std::string ca_bundle = platform::path_utf8(request.ca_bundle);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle.c_str());
  // No system directory of certificates besides the bundle.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  // A read that brings nothing for the whole period ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  if (transfer.error) std::rethrow_exception(transfer.error);
  if (transfer.bad_status != 0) throw RequestFailed("HTTP status " + std::to_string(transfer.bad_status));
  if (code != CURLE_OK) {
    std::string what = curl_easy_strerror(code);
    if (answer_never_came(code) || !transfer.body_started) throw RequestFailed(what);
    throw std::runtime_error(what);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) throw RequestFailed("HTTP status " + std::to_string(status));
}

std::string get_text(const Request& request) {
  std::string body;
  get(request, [&](std::string_view chunk) { body.append(chunk); });
  return body;
}

}  // namespace zf::system
