// The tray role: makes sure a dashboard answers, shows the monitor's health
// in the tray icon, offers the menu and restarts the dashboard when it stops
// answering. It reaches the dashboard only over HTTP on the loopback address.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/notification_presenter.h"
#include "platform/env.h"
#include "platform/platform.h"
#include "tray/tray_facility.h"

namespace zf::tray {

// Runs the tray until it quits; returns the exit status. Main thread only.
int main(platform::Env& env);

inline constexpr std::string_view SUPPORT_URL = "https://zelorfenwa.com.br/suporte";
inline constexpr std::string_view HEALTHY_TITLE = "Zelor Fenwa — Monitorando";
inline constexpr std::string_view UNHEALTHY_TITLE = "Zelor Fenwa — Parado, desconectado ou com erro";
inline constexpr std::string_view RESTART_EVENT = "O dashboard fechou e foi reaberto automaticamente.";

// The body of a successful answer (2xx, redirects followed) to `method` on
// `url`, within `timeout` for connecting and for reading; absent on any
// failure. Any thread.
std::optional<std::string> fetch(const std::string& url, const std::string& method = "GET",
                                 std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Hands `url` to the system browser; when none opens it, says on standard
// output where to find it.
void open_url(platform::Env& env, const std::string& url);

// Everything one tray run depends on; main() fills it from the process
// (environment, data and resource directories, the system's facility).
struct TrayConfig {
  std::string url;                             // the dashboard address, ending in "/"
  std::filesystem::path base_dir;              // working directory of dashboards started
  std::filesystem::path branding_dir;          // holds tray-active.png, tray-inactive.png
  std::vector<std::string> dashboard_command;  // starts one dashboard process
  tray::TrayFacility* facility = nullptr;      // none: the fallback without an icon
  std::function<void(const std::string&)> open_url;  // absent: tray::open_url
  bool open_on_start = false;  // ZELOR_OPEN_ON_START is "1"
  std::string version;         // APP_VERSION
  platform::System system = platform::System::kLinux;  // main(): the Env's
  bool packaged = false;  // a packaged build, not a development run
  // The dashboard's port (ZELOR_PORT); 0 when unknown, which skips the check
  // below.
  int port = 0;
  // Whether another program holds the port, so that no dashboard can serve
  // there; absent: port_in_use.
  std::function<bool(int port)> port_taken;
  // Tells the user once, without blocking the tray (Windows: a message box
  // on a thread of its own); absent: only the icon's title tells.
  std::function<void(const std::string& message)> show_message;
  // macOS: starts the notification presenter on the main thread with an
  // action that opens the dashboard and the stop flag; the result is kept
  // while the tray runs. Absent, the facility's notification centre serves;
  // throwing, or neither there, it counts as unavailable.
  std::function<std::shared_ptr<void>(std::function<void()> open_dashboard,
                                      std::shared_ptr<const alerts::StopFlag> stopping)>
      start_macos_presenter;

  int start_attempts = 2;
  int probes_per_attempt = 60;
  std::chrono::milliseconds probe_interval{300};
  std::chrono::milliseconds attempt_pause{1000};
  std::chrono::milliseconds supervise_period{10000};
  std::chrono::milliseconds health_period{5000};
  std::chrono::milliseconds quit_wait{3000};
  std::chrono::milliseconds request_timeout{3000};
};

// Whether something listens on 127.0.0.1:`port` already (this process
// cannot).
bool port_in_use(int port);
// "O painel não conseguiu usar a porta PORT."
std::string port_message(int port);

// One tray run; returns when "Sair" stopped the icon (its threads joined),
// or, without an icon, once the dashboard it started has ended. Dashboards
// start, and the loops wait, through `env`.
int run_tray(platform::Env& env, const TrayConfig& config);

// The tray menu: seven items with a separator between neighbours.
struct MenuHandlers {
  std::function<void()> open, start, pause, support, updates, quit;
};
std::vector<tray::MenuItem> build_menu(const MenuHandlers& handlers, const std::string& version);

}  // namespace zf::tray
