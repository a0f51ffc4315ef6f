/*
 * Judges a request by its headers, method and path alone, before any handler sees it. The checks
 * run in a fixed order and the first that fails names the refusal: the host, then the origin for a
 * POST, then the script header for paths under /api/. own_host also judges the origins, so both
 * checks accept the same names and port.
 */
#include "dashboard/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/text.h"

namespace zf::dashboard {

namespace {

// With port 8080, "LOCALHOST:8080" passes and a bare "localhost" does not. Port 80 may be left out
// because browsers omit the default port from Host and Origin. An empty host matches nothing.
bool own_host(const std::string& host, int port) {
  std::string value = platform::ascii_lower(host);
  std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (value == name + suffix) return true;
    if (port == 80 && value == name) return true;
  }
  return false;
}

bool script_only(const std::string& path) { return path.rfind("/api/", 0) == 0; }

// Whether `url` (scheme, host and port) is the dashboard's own origin.
bool is_own_origin(const std::string& url, int port) {
  std::string value = platform::ascii_lower(url);
  const std::string scheme = "http://";
  if (value.rfind(scheme, 0) != 0) return false;
  std::string rest = value.substr(scheme.size());
  auto end = rest.find_first_of("/?#");
  std::string authority = end == std::string::npos ? rest : rest.substr(0, end);
  if (authority.find('@') != std::string::npos) return false;
  return own_host(authority, port);
}

}  // namespace

Refusal check_request(const httplib::Request& req, int port) {
  if (!own_host(req.get_header_value("Host"), port)) return Refusal::kForeignHost;

  if (req.method == "POST") {
    std::string fetch_site = platform::ascii_lower(req.get_header_value("Sec-Fetch-Site"));
    // A site ignores the port, so a page from another local server counts as same-site and is
    // refused as well.
    if (fetch_site == "cross-site" || fetch_site == "same-site") return Refusal::kForeignOrigin;
    if (req.has_header("Origin")) {
      if (!is_own_origin(req.get_header_value("Origin"), port)) return Refusal::kForeignOrigin;
    } else if (req.has_header("Referer")) {
      if (!is_own_origin(req.get_header_value("Referer"), port)) return Refusal::kForeignOrigin;
    }
  }

  if (script_only(req.path) && req.get_header_value("X-Requested-With") != "XMLHttpRequest")
    return Refusal::kNotFromScript;
  return Refusal::kNone;
}

}  // namespace zf::dashboard
