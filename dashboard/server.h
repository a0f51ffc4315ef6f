// The dashboard's HTTP server: set-up, the route table with its 404 and 405
// answers, and the request threads.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <httplib.h>

namespace zf::dashboard {

// Registers routes on a server; patterns are httplib regexes over the path
// ("/alertas/(\\d+)/excluir"). finish() makes every other method on a known
// path answer 405.
class Router {
 public:
  using Handler = httplib::Server::Handler;
  explicit Router(httplib::Server& server) : server_(server) {}

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);
  void finish();

 private:
  httplib::Server& server_;
  std::vector<std::string> patterns_;
  std::set<std::pair<std::string, std::string>> methods_;  // (pattern, method)
};

// Request bodies above this size are refused before any route reads them.
inline constexpr std::size_t kMaxRequestBody = 2'000'000 + 64 * 1024;

// Everything but the routes: static files, the no-cache hook for "/", the
// request guard, body limit, error answers and a request queue in which a
// waiting request never holds up the others; then the schema.
void configure_server(httplib::Server& server, int port);

// Every route of the dashboard.
void register_routes(Router& router);

// ZELOR_PORT, default 8765; throws std::invalid_argument when not a number.
int dashboard_port();

}  // namespace zf::dashboard
