#include "dashboard/server.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "dashboard/http_util.h"
#include "dashboard/request_guard.h"
#include "launcher/app_paths.h"
#include "storage/storage.h"
#include "system/platform.h"

namespace zf::dashboard {

namespace {

const char* const kAllMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

// One thread per connection: a request that waits for Telegram or for the
// monitor to end blocks only its own thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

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
    case 403: return "Acesso recusado.";
    case 404: return "Página não encontrada.";
    case 405: return "Método não permitido.";
    case 413: return "Pedido grande demais.";
    default: return "Não foi possível atender o pedido.";
  }
}

}  // namespace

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
  std::string text = platform::get_env("ZELOR_PORT").value_or("8765");
  std::string value = trim(text);
  auto port = parse_whole_number(value);
  if (!port || value[0] == '+' || value[0] == '-' || *port < 1 || *port > 65535)
    throw std::invalid_argument("ZELOR_PORT inválido: " + text);
  return static_cast<int>(*port);
}

void configure_server(httplib::Server& server, int port) {
#ifdef __GLIBC__
  // Each request's connection allocates and frees its page cache; returning
  // that memory to the system every time costs a TLB shootdown on every
  // request thread.
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
  // Concurrent requests each open connections; SQLite's memory statistics
  // would make every allocation of every thread take one global lock. The
  // setting only applies while the library is shut down, which it is
  // between store operations before the server starts.
  if (sqlite3_shutdown() == SQLITE_OK) {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  }
  std::filesystem::path static_dir = app_paths::resource_dir() / "static";
  std::error_code ignored;
  if (std::filesystem::is_directory(static_dir, ignored)) {
    server.set_mount_point("/static", static_dir.string());
    // A known path like any route: other methods than GET answer 405.
    refuse_other_methods(server, "/static/.*", "GET", true, false);
  }

  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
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
  });

  server.new_task_queue = [] { return new ThreadPerConnection(); };
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);

  storage::init_db();
  // One idle connection for the life of the process: while it is open, the
  // per-request connections do not tear down and rebuild the write-ahead log
  // (a checkpoint and a file deletion each time the last one closes).
  static storage::ClosingConnection keeper;
}

}  // namespace zf::dashboard
