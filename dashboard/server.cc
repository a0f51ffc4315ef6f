// cpp-httplib serves the routes; the connection pool in front of it decides
// how many sockets and requests may wait, and refuses the rest itself. The
// router adds what every answer needs (security headers, 405 with Allow, a
// plain 404) so no route can forget it. The content security policy allows
// the page's own scripts and the inline style hashes computed at start-up.
#include "dashboard/server.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>

#include "dashboard/http_util.h"
#include "dashboard/main_page.h"
#include "dashboard/process_env.h"
#include "dashboard/request_guard.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/process_settings.h"
#include "platform/socket.h"
#include "storage/library_settings.h"
#include "storage/storage.h"
#include "platform/platform.h"

namespace zf::dashboard {

namespace {

// Each request thread holds a store connection at once; the page's reads
// pass over an index once, so a smaller cache costs them little.
constexpr int kConnectionCacheKib = 256;

const char* const kAllMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// 405 with `allow` for the methods of `pattern` that have no route.
void refuse_other_methods(httplib::Server& server, const std::string& pattern, const std::string& allow, bool has_get,
                          bool has_post) {
  auto refuse = [allow](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", allow);
  };
  if (!has_get) server.Get(pattern, refuse);
  if (!has_post) server.Post(pattern, refuse);
  server.Put(pattern, refuse);
  server.Patch(pattern, refuse);
  server.Delete(pattern, refuse);
  server.Options(pattern, refuse);
}

const char* status_text(int status) {
  switch (status) {
    case 400: return "Pedido inválido.";
    case 403: return "Acesso recusado.";
    case 404: return "Página não encontrada.";
    case 405: return "Método não permitido.";
    case 411: return "Envie o pedido com o tamanho do conteúdo.";
    case 413: return "Pedido grande demais.";
    case 431: return "Cabeçalhos do pedido grandes demais.";
    case 503: return "O painel está ocupado. Tente de novo em instantes.";
    default: return "Não foi possível atender o pedido.";
  }
}

// Every answer refuses to be framed: a foreign page could otherwise lay the
// dashboard under a decoy and have the user's click post to it. Nor may a
// browser guess another type than the one declared (a JSON answer read as a
// page).
void add_security_headers(httplib::Response& res) {
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "DENY");
  if (!res.has_header("Content-Security-Policy")) res.set_header("Content-Security-Policy", content_security_policy());
}

// A refusal the connection pool sends itself, before the library has read
// the request; the connection closes after it.
std::string pool_answer(int status) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 411 ? "Length Required"
                       : status == 431 ? "Request Header Fields Too Large"
                                       : "Service Unavailable";
  std::string body = status_text(status);
  httplib::Response res;
  add_security_headers(res);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : res.headers) answer += name + ": " + value + "\r\n";
  answer += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
  return answer;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

const std::string& content_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
      "frame-src " + std::string(kTutorialVideoOrigin) + "; object-src 'none'; base-uri 'none'; "
      "form-action 'self'; frame-ancestors 'none'";
  return policy;
}

std::string inline_style_policy(std::string_view css) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(css.data(), css.size(), digest, &size, EVP_sha256(), nullptr);
  return "default-src 'none'; style-src 'sha256-" + base64(digest, size) +
         "'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

DashboardServer::DashboardServer(PoolLimits limits) : limits_(limits) {
  new_task_queue = [this] {
    // The library listens with 5, and a burst beyond it would wait seconds
    // for the client's retry of its connection.
    platform::widen_backlog(static_cast<platform::SocketHandle>(svr_sock_));
    PoolLimits limits = limits_;
    auto millis = [](time_t sec, time_t usec) { return std::chrono::milliseconds(sec * 1000 + usec / 1000); };
    limits.idle_timeout = millis(keep_alive_timeout_sec_, 0);
    limits.head_timeout = limits.read_timeout = millis(read_timeout_sec_, read_timeout_usec_);
    limits.write_timeout = millis(write_timeout_sec_, write_timeout_usec_);
    limits.max_requests_per_connection = keep_alive_max_count_;
    pool_ = new ConnectionPool(
        limits,
        [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
          return process_request(stream, close_connection, connection_closed, nullptr);
        },
        pool_answer, platform::release_freed_memory);
    return pool_;
  };
}

// Called by the accept loop, through the pool's enqueue(), for every socket.
bool DashboardServer::process_and_close_socket(socket_t sock) {
  pool_->adopt(static_cast<platform::SocketHandle>(sock));
  return true;
}

void Router::get(const std::string& pattern, Handler handler) {
  server_.Get(pattern, std::move(handler));
  if (methods_.emplace(pattern, "GET").second && methods_.count({pattern, "POST"}) == 0) patterns_.push_back(pattern);
}

void Router::post(const std::string& pattern, Handler handler) {
  server_.Post(pattern, std::move(handler));
  if (methods_.emplace(pattern, "POST").second && methods_.count({pattern, "GET"}) == 0) patterns_.push_back(pattern);
}

void Router::finish() {
  for (const std::string& pattern : patterns_) {
    std::string allow;
    for (const char* method : kAllMethods)
      if (methods_.count({pattern, method})) allow += (allow.empty() ? "" : ", ") + std::string(method);
    refuse_other_methods(server_, pattern, allow, methods_.count({pattern, "GET"}) > 0,
                         methods_.count({pattern, "POST"}) > 0);
  }
}

int dashboard_port() {
  std::string text = process_env().get_env("ZELOR_PORT").value_or("8765");
  std::string value = platform::trim(text);
  auto port = platform::parse_whole_number(value);
  if (!port || value[0] == '+' || value[0] == '-' || *port < 1 || *port > 65535)
    throw std::invalid_argument("ZELOR_PORT inválido: " + text);
  return static_cast<int>(*port);
}

void configure_server(DashboardServer& server, int port) {
  // Each request's connection allocates and frees its page cache, on many
  // threads at once.
  platform::keep_freed_memory();
  storage::turn_off_memory_statistics();
  storage::limit_connection_cache(kConnectionCacheKib);
  std::filesystem::path static_dir = platform::resource_dir() / "static";
  std::error_code ignored;
  if (std::filesystem::is_directory(static_dir, ignored)) {
    server.set_mount_point("/static", static_dir.string());
    // A known path like any route: other methods than GET answer 405.
    refuse_other_methods(server, "/static/.*", "GET", true, false);
  }

  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    add_security_headers(res);
    if (req.path != "/") return;
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.set_header("Pragma", "no-cache");
    res.set_header("Expires", "0");
  });

  server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    if (check_request(req, port) == Refusal::kNone) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_header("Connection", "close");
    res.set_content(status_text(403), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.set_payload_max_length(kMaxRequestBody);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
    // An upload beyond the body limit still gets the backup's own notice.
    if (res.status == 413 && req.path == "/backup/restaurar") {
      res.set_header("Connection", "close");
      notice_redirect(res, "backup", "O arquivo ultrapassa o limite de 2 MB.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (res.body.empty()) res.set_content(status_text(res.status), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Failure text may carry anything (an address with a token in it), so it
  // never reaches the answer or the log.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    std::fprintf(stderr, "dashboard: erro interno em %s %s\n", req.method.c_str(), req.path.c_str());
    res.status = 500;
    res.set_content(status_text(500), "text/plain; charset=utf-8");
    add_security_headers(res);
  });

  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);

  storage::init_db();
  // One idle connection for the life of the process: while it is open, the
  // per-request connections do not tear down and rebuild the write-ahead log
  // (a checkpoint and a file deletion each time the last one closes).
  static storage::ClosingConnection keeper;
}

}  // namespace zf::dashboard
