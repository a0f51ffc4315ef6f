// The dashboard's HTTP server: set-up, the route table with its 404 and 405
// answers, the headers every answer carries, and the request threads.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "dashboard/connection_pool.h"

namespace zf::dashboard {

// An HTTP server whose connections and request threads are a ConnectionPool
// with `limits` (its time-outs and keep-alive count are the server's own
// settings), listening with the system's largest backlog.
class DashboardServer : public httplib::Server {
 public:
  explicit DashboardServer(PoolLimits limits = {});

 private:
  bool process_and_close_socket(socket_t sock) override;

  PoolLimits limits_;
  ConnectionPool* pool_ = nullptr;  // while listening
};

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
// headers that keep every answer out of other sites' frames, the request
// guard, body limit and error answers; then the schema.
void configure_server(DashboardServer& server, int port);

// The Content-Security-Policy of every answer: scripts, styles, images and
// requests from the dashboard itself only, the tutorial video's frame, and
// no framing of the dashboard by anyone.
const std::string& content_security_policy();
// The same for a page that must show without the resource directory (the
// removal and update pages): its one inline style `css` and nothing else.
std::string inline_style_policy(std::string_view css);

// Every route of the dashboard.
void register_routes(Router& router);

// ZELOR_PORT, default 8765; throws std::invalid_argument when not a number.
int dashboard_port();

}  // namespace zf::dashboard
