// HTTPS GET for update traffic: the given CA bundle is the only trust
// anchor, redirects are followed (HTTPS only) and a final status outside
// 200-299 fails. Any thread may call it; each call is its own connection.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/https_trust.h"

namespace zf::system {

// The request never got a usable answer: no connection, a failed TLS
// handshake, a time-out, an error status. Failures after the answer began
// (a reset while the body streams) are plain std::runtime_error.
class RequestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The CA bundle shipped with the application is the one trust of update
// traffic: without it nothing is trusted and every request fails.
using alerts::shipped_ca_bundle;

struct Request {
  std::string url;
  std::filesystem::path ca_bundle;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_seconds = 8;          // on connecting and on each read
};

// Streams the body to `on_body` as it arrives; an exception thrown there
// stops the transfer and reaches the caller.
void get(const Request& request, const std::function<void(std::string_view)>& on_body);

// The whole body as text.
std::string get_text(const Request& request);

}  // namespace zf::system
