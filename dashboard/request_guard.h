// What a foreign web page must not do to the dashboard: reach it through
// another host name (DNS rebinding), post to it from another origin, or
// call the script-only JSON routes from a plain form.
#pragma once

#include <httplib.h>

namespace zf::dashboard {

enum class Refusal {
  kNone,
  kForeignHost,      // Host is not 127.0.0.1:<port> or localhost:<port>
  kForeignOrigin,    // a POST whose Origin, Referer or Sec-Fetch-Site is foreign
  kNotFromScript,    // a JSON route without X-Requested-With
};

// Decides before any handler runs; requests without Origin, Referer and
// Sec-Fetch-Site (the tray, the launcher, scripts) pass the origin check.
Refusal check_request(const httplib::Request& req, int port);

}  // namespace zf::dashboard
