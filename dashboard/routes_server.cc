#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "dashboard/connection_health.h"
#include "dashboard/http_util.h"
#include "dashboard/routes.h"
#include "dashboard/supervision.h"
#include "storage/storage.h"

namespace zf::dashboard {

namespace {

void status(const httplib::Request&, httplib::Response& res) {
  std::string error = storage::get_setting("monitor_last_error");
  if (error.empty()) error = storage::get_setting("monitor_notification_error");
  // A heartbeat without a row reads as not connected, like an empty one.
  std::string heartbeat = storage::get_setting("monitor_connection_heartbeat");
  json_answer(res, {{"running", monitor_running()},
                    {"monitor_connected", connection_is_fresh(heartbeat)},
                    {"monitor_error", error}});
}

void monitor_action(const httplib::Request& req, httplib::Response& res) {
  std::string action = req.matches[1].str();
  if (action == "start") {
    storage::set_setting("monitor_enabled", "1");
    start_monitor();
  } else if (action == "stop") {
    storage::set_setting("monitor_enabled", "0");
    stop_monitor();
  }
  redirect(res, referer(req).value_or("/"));
}

void quit(const httplib::Request&, httplib::Response& res) {
  stop_monitor();
  std::thread([] {
    pthread_setname_np(pthread_self(), "dashboard-exit");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
