#include "dashboard/dashboard.h"

#include <stdexcept>
#include <string>

#include "dashboard/alert_history.h"
#include "dashboard/main_page.h"
#include "dashboard/routes.h"
#include "dashboard/server.h"
#include "dashboard/supervision.h"
#include "dashboard/routes_system.h"
#include "storage/settings_store.h"
#include "platform/release.h"
#include "system/update_service.h"

namespace zf::dashboard {

void register_routes(Router& router) {
  router.get("/", main_page_handler(main_page_services()));
  router.get("/api/alertas/mais", more_alerts_route);
  router.get("/alertas/exportar", export_history);
  register_server_routes(router);
  register_account_routes(router);
  register_scope_routes(router);
  register_rule_routes(router);
  register_bot_routes(router);
  register_preference_routes(router);
  register_backup_routes(router);
  register_system_routes(router);
}

int run_dashboard(platform::Env& env) {
  use_env(env);
  int port = dashboard_port();
  DashboardServer server;
  configure_server(server, port);
  Router router(server);
  register_routes(router);
  router.finish();

  // Bound before anything is started, so that a dashboard that cannot serve
  // leaves the monitor alone.
  if (!server.bind_to_port("127.0.0.1", port))
    throw std::runtime_error("O painel não conseguiu usar a porta " + std::to_string(port) + ".");

  if (!demo_mode()) {
    system::start_update_worker(env, platform::app_version(), system::production_updater());
    if (storage::monitoring_enabled()) start_monitor();
    start_watchdog();
  }
  server.listen_after_bind();
  return 0;
}

}  // namespace zf::dashboard
