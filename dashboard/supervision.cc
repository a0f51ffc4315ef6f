#include "dashboard/supervision.h"

#include "dashboard/test_hooks.h"
#include "platform/paths.h"
#include "storage/settings_store.h"
#include "telegram/telegram_session.h"

namespace zf::dashboard {

std::filesystem::path pid_file() { return monitor::pid_file(app_paths::data_dir()); }

monitor::Supervisor& supervisor() {
  static monitor::Supervisor* instance = new monitor::Supervisor(  // never destroyed: the watchdog outlives main
      process_env(),
      {app_paths::data_dir(), test_hooks::monitor_command().value_or(app_paths::app_command("monitor"))});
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

bool login_in_progress() { return monitor::login_in_progress(telegram::session_dir()); }

}  // namespace zf::dashboard
