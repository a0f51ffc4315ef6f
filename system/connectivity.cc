#include "system/connectivity.h"

#include <curl/curl.h>

#include <memory>

#include "alerts/https_trust.h"

namespace zf::system {

bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds timeout) {
  alerts::curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  // Plain http on the port with CONNECT_ONLY: the TCP connection and nothing
  // more, never through a proxy.
  std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool internet_available() { return tcp_connect_probe("api.telegram.org", 443, std::chrono::seconds(3)); }

}  // namespace zf::system
