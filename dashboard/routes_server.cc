#include <chrono>
#include <cstdlib>
#include <thread>

#include "dashboard/connection_health.h"
#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/routes.h"
#include "dashboard/supervision.h"
#include "platform/thread_name.h"
#include "monitor/monitor_error.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "storage/settings_store.h"

namespace zf::dashboard {

namespace {

// The tray polls this every few seconds: its three settings are read on one
// connection. A key without a row reads as empty (not connected, no error).
// `executable` names this dashboard's program, so that an installer asks
// only its own installation's dashboard to quit (the loopback is shared by
// every user of the computer; the path says no more than the process list).
void status(const httplib::Request&, httplib::Response& res) {
  storage::MonitorStatus stored = storage::monitor_status();
  bool running = monitor_running();
  // Alerts the store refused: said by the running monitor outside the store.
  std::string error = running ? monitor::read() : "";
  if (error.empty()) error = stored.last_error.empty() ? stored.notification_error : stored.last_error;
  json_answer(res, {{"running", running},
                    {"monitor_connected", connection_is_fresh(stored.heartbeat)},
                    {"monitor_error", error},
                    {"executable", platform::path_utf8(platform::executable_path())}});
}

void monitor_action(const httplib::Request& req, httplib::Response& res) {
  std::string action = req.matches[1].str();
  if (action == "start") {
    storage::set_monitoring_enabled(true);
    start_monitor();
  } else if (action == "stop") {
    storage::set_monitoring_enabled(false);
    stop_monitor();
  }
  redirect(res, header_url(referer(req).value_or("/")));
}

void quit(const httplib::Request&, httplib::Response& res) {
  stop_monitor();
  std::thread([&env = process_env()] {
    platform::name_this_thread("dashboard-exit");
    // The answer goes out before the process ends.
    env.sleep_for(std::chrono::milliseconds(200));
    std::_Exit(0);
  }).detach();
  res.status = 204;
}

}  // namespace

void register_server_routes(Router& router) {
  router.get("/status", status);
  router.post("/monitor/([^/]+)", monitor_action);
  router.post("/sistema/sair", quit);
}

}  // namespace zf::dashboard
