/*
 * Keeps one lazily built supervisor for the process and puts the demonstration flag in front of
 * it: the three calls test that flag first, so in demonstration mode none of them builds or
 * touches it.
 */
#include "dashboard/supervision.h"

#include "dashboard/test_hooks.h"
#include "platform/paths.h"
#include "storage/settings_store.h"

namespace zf::dashboard {

monitor::Supervisor& supervisor() {
  static monitor::Supervisor* instance = new monitor::Supervisor(  // never destroyed: the watchdog outlives main
      process_env(),
      {platform::data_dir(), monitor_command().value_or(platform::app_command("monitor"))});
  return *instance;
}

bool monitor_running() {
  if (demo_mode()) return !storage::account_user_id().empty() && storage::monitoring_enabled();
  return supervisor().running();
}

void start_monitor() {
  if (!demo_mode()) supervisor().start();
}

void stop_monitor() {
  if (!demo_mode()) supervisor().stop();
}

}  // namespace zf::dashboard
