// The tray owns no state worth keeping: it starts a dashboard, asks its
// /status on a period to colour the icon, and replaces a dashboard that stops
// answering. Every wait and start goes through the runtime seam, so tests
// drive the periods with a fake clock. Changes reach the icon only from the
// facility's own thread (the menu's actions post back to it); quitting asks
// the dashboard to end the monitor and itself, then waits a bounded time.
#include "tray/zelor_tray.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <httplib.h>

#include "alerts/native_notifications.h"
#include "platform/thread_name.h"
#include "platform/paths.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "platform/release.h"
#include "platform/desktop.h"
#include "platform/socket.h"
#include "tray/tray_facility.h"
#include "tray/tray_health.h"

namespace zf::tray {

namespace {

using alerts::StopFlag;

// The shared state of one run. Threads hold it by shared_ptr, so it stays
// valid for whichever of them ends last.
struct Tray {
  explicit Tray(platform::Env& env) : env(env) {}
  platform::Env& env;
  TrayConfig config;
  // The presenters' flag, and the one the loops wait on; set together.
  std::shared_ptr<StopFlag> stopping = std::make_shared<StopFlag>();
  platform::StopFlag stop_waits;
  std::mutex slot_mutex;
  std::shared_ptr<platform::Child> slot;  // the last dashboard this tray started
  std::shared_ptr<tray::TrayIcon> icon;
  std::shared_ptr<void> macos_presenter;  // kept alive while the tray runs
  tray::TrayImage active, inactive;
  // Set while the dashboards this tray starts cannot have their port; the
  // icon's title says it. The user is told once per run.
  std::mutex port_mutex;
  std::optional<std::string> port_problem;
  bool port_told = false;

  bool request(const std::string& path, const std::string& method = "GET") const {
    return fetch(config.url + path, method, config.request_timeout).has_value();
  }

  std::shared_ptr<platform::Child> process() {
    std::lock_guard lock(slot_mutex);
    return slot;
  }

  // Starts a dashboard and puts it in the slot; the handle it replaces is
  // reaped when its process has ended. Null when it could not be started,
  // or once quitting: quit sets the stop flag before it reads the slot, and
  // the start happens under the slot's lock, so quit either sees this
  // dashboard or none is started to outlive the tray.
  std::shared_ptr<platform::Child> start_dashboard() {
    std::lock_guard lock(slot_mutex);
    if (stopping->is_set()) return nullptr;
    std::shared_ptr<platform::Child> child;
    try {
      child = env.spawn(config.dashboard_command, {.working_dir = config.base_dir});
    } catch (const std::system_error& error) {
      std::fprintf(stderr, "tray: o painel não pôde ser iniciado: %s\n", error.what());
      return nullptr;
    }
    if (slot) slot->poll();
    slot = child;
    return child;
  }

  // At start, when no dashboard answers: up to `start_attempts` dashboards,
  // each given `probes_per_attempt` probes or until its process ends.
  bool bring_up_dashboard() {
    for (int attempt = 0; attempt < config.start_attempts; ++attempt) {
      if (attempt > 0) env.sleep_for(config.attempt_pause);
      auto child = start_dashboard();
      for (int probe = 0; probe < config.probes_per_attempt; ++probe) {
        if (request("status")) return true;
        if (!child || child->poll()) break;
        env.sleep_for(config.probe_interval);
      }
    }
    return false;
  }

  // After no dashboard answered: when the last one this tray started has
  // ended and another program holds the port, no dashboard can serve until
  // it lets go. Said once; the title keeps saying it.
  void check_port() {
    if (config.port <= 0) return;
    auto child = process();
    if (!child || !child->poll()) return;
    bool taken = config.port_taken ? config.port_taken(config.port) : port_in_use(config.port);
    if (!taken) return;
    std::string message = port_message(config.port);
    bool tell = false;
    {
      std::lock_guard lock(port_mutex);
      port_problem = message;
      tell = !std::exchange(port_told, true);
    }
    if (tell) {
      std::fprintf(stderr, "tray: %s\n", message.c_str());
      if (config.show_message) config.show_message(message);
    }
  }

  std::optional<std::string> port_title(bool answered) {
    std::lock_guard lock(port_mutex);
    if (answered) port_problem.reset();
    return port_problem;
  }

  void supervise() {
    while (!env.wait(stop_waits, config.supervise_period)) {
      if (request("status")) continue;
      // "Sair" may have ended the dashboard while this check ran.
      if (stopping->is_set()) return;
      check_port();
      try {
        storage::log_system_event("sistema", RESTART_EVENT);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tray: evento não registrado: %s\n", error.what());
      }
      start_dashboard();
    }
  }

  void update_indicator() {
    std::optional<bool> previous;
    std::string previous_title;
    while (!stopping->is_set()) {
      std::optional<std::string> body = fetch(config.url + "status", "GET", config.request_timeout);
      bool healthy = tray::tray_is_healthy_body(body);
      std::optional<std::string> port = port_title(body.has_value());
      std::string title(healthy ? HEALTHY_TITLE : port ? *port : UNHEALTHY_TITLE);
      if (previous != healthy || previous_title != title) {
        icon->set_image(healthy ? active : inactive);
        icon->set_title(title);
        previous = healthy;
        previous_title = title;
      }
      env.wait(stop_waits, config.health_period);
    }
  }

  void stop() {
    stopping->set();
    stop_waits.set();
  }

  void quit() {
    stop();
    request("sistema/sair", "POST");
    icon->stop();
    if (auto child = process()) {
      if (!child->wait_for(config.quit_wait)) child->terminate();
    }
  }
};

// The desktop notifications the monitor queued: shown by the Windows
// icon's balloons, or by the macOS notification centre in a packaged build
// (the config's hook, else the facility's centre and main run loop).
void start_presenter(Tray& tray, tray::TrayFacility& facility) {
  const TrayConfig& config = tray.config;
  if (config.system == platform::System::kWindows) {
    if (auto balloons = std::dynamic_pointer_cast<alerts::BalloonIcon>(tray.icon))
      alerts::start_windows_notifications(balloons, tray.stopping, tray.env);
  } else if (config.system == platform::System::kMacos && config.packaged) {
    try {
      auto open = config.open_url;
      std::function<void()> open_dashboard = [open, url = config.url] { open(url); };
      alerts::NotificationCenter* center = facility.notification_center();
      alerts::MainRunLoop* loop = facility.main_run_loop();
      if (config.start_macos_presenter) {
        tray.macos_presenter = config.start_macos_presenter(open_dashboard, tray.stopping);
      } else if (center && loop) {
        tray.macos_presenter = alerts::start_macos_notifications(*center, *loop, open_dashboard, tray.stopping,
                                                                 [&env = tray.env] { return env.wall_seconds(); });
      } else {
        throw std::runtime_error("no notification centre");
      }
    } catch (const std::exception&) {
      storage::record_notification_status("unavailable");
    }
  }
}

std::thread named_thread(const char* name, std::function<void()> body) {
  return std::thread([name, body = std::move(body)] {
    platform::name_this_thread(name);
    body();
  });
}

// Splits "http://host:port/path" into the client's "http://host:port" and
// the path.
std::pair<std::string, std::string> split_url(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// ZELOR_PORT as a TCP port, 8765 when unset; 0 when it is none.
int dashboard_port_number(const std::optional<std::string>& text) {
  std::string value = text.value_or("8765");
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  int port = std::stoi(value);
  return port <= 65535 ? port : 0;
}

}  // namespace

std::optional<std::string> fetch(const std::string& url, const std::string& method,
                                 std::chrono::milliseconds timeout) {
  auto [origin, path] = split_url(url);
  httplib::Client client(origin);
  if (!client.is_valid()) return std::nullopt;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());
  client.set_follow_location(true);
  httplib::Result result = method == "POST" ? client.Post(path.c_str()) : client.Get(path.c_str());
  if (!result || result->status < 200 || result->status >= 300) return std::nullopt;
  return result->body;
}

void open_url(platform::Env& env, const std::string& url) {
  if (env.open_url(url)) return;
  std::printf("Abra o Zelor Fenwa no navegador: %s\n", url.c_str());
  std::fflush(stdout);
}

bool port_in_use(int port) {
  platform::SocketHandle socket = platform::listen_loopback(port);
  if (socket == platform::kNoSocket) return true;
  platform::close_socket(socket);
  return false;
}

std::string port_message(int port) { return "O painel não conseguiu usar a porta " + std::to_string(port) + "."; }

std::vector<tray::MenuItem> build_menu(const MenuHandlers& handlers, const std::string& version) {
  std::vector<tray::MenuItem> entries = {
      {.text = "Abrir Zelor Fenwa", .handler = handlers.open, .is_default = true},
      {.text = "Iniciar monitor", .handler = handlers.start},
      {.text = "Pausar monitor", .handler = handlers.pause},
      {.text = "Suporte", .handler = handlers.support},
      {.text = "Instalar Atualizações", .handler = handlers.updates},
      {.text = "Versão " + version, .disabled = true},
      {.text = "Sair", .handler = handlers.quit},
  };
  std::vector<tray::MenuItem> menu;
  for (auto& entry : entries) {
    if (!menu.empty()) menu.push_back({.separator = true});
    menu.push_back(std::move(entry));
  }
  return menu;
}

int run_tray(platform::Env& env, const TrayConfig& given) {
  TrayConfig config = given;
  if (!config.open_url) config.open_url = [&env](const std::string& url) { open_url(env, url); };
  auto tray = std::make_shared<Tray>(env);
  tray->config = config;

  bool ready = tray->request("status");
  if (!ready) ready = tray->bring_up_dashboard();
  if (!ready) tray->check_port();

  if ((config.open_on_start || storage::open_dashboard_once()) && ready) {
    storage::set_open_dashboard_once(false);
    config.open_url(config.url);
  }

  if (!config.facility || !config.facility->available()) {
    if (ready) config.open_url(config.url);
    if (auto child = tray->process()) {
      while (!child->wait_for(std::chrono::hours(1))) {
      }
    }
    return 0;
  }

  tray::TrayFacility& facility = *config.facility;
  tray->inactive = facility.load_image(config.branding_dir / "tray-inactive.png");
  tray->icon = facility.create_icon("zelor-fenwa", tray->inactive, "Zelor Fenwa");
  start_presenter(*tray, facility);
  if (config.system == platform::System::kMacos) {
    // Opening the application again while it runs shows the dashboard.
    auto open = config.open_url;
    facility.on_reopen([open, url = config.url] { open(url); });
  }
  tray->active = facility.load_image(config.branding_dir / "tray-active.png");

  std::thread supervisor = named_thread("dashboard-supervisor", [tray] { tray->supervise(); });

  // The menu lives in the icon, which the tray owns: handlers hold the tray
  // weakly, so that neither keeps the other alive.
  std::weak_ptr<Tray> weak = tray;
  auto on_tray = [weak](std::function<void(Tray&)> action) {
    return [weak, action] {
      if (auto alive = weak.lock()) action(*alive);
    };
  };
  auto open_page = [&](std::string url) { return on_tray([url](Tray& t) { t.config.open_url(url); }); };
  MenuHandlers handlers{
      .open = open_page(config.url),
      .start = on_tray([](Tray& t) { t.request("monitor/start", "POST"); }),
      .pause = on_tray([](Tray& t) { t.request("monitor/stop", "POST"); }),
      .support = open_page(std::string(SUPPORT_URL)),
      .updates = open_page(config.url + "?view=notificacoes#updates"),
      .quit = on_tray([](Tray& t) { t.quit(); }),
  };
  tray->icon->set_menu(build_menu(handlers, config.version));
  tray->icon->on_system_quit(handlers.quit);

  std::thread health = named_thread("tray-health", [tray] { tray->update_indicator(); });

  tray->icon->run();
  // Both loops end at their next wait now; each request in flight is bounded.
  tray->stop();
  supervisor.join();
  health.join();
  return 0;
}

int main(platform::Env& env) {
  std::unique_ptr<tray::TrayFacility> facility = tray::system_tray_facility(env);
  TrayConfig config{
      .url = platform::dashboard_url(env.get_env("ZELOR_PORT")),
      .base_dir = platform::data_dir(),
      .branding_dir = platform::resource_dir() / "static" / "branding",
      .dashboard_command = platform::app_command("dashboard"),
      .facility = facility.get(),
      .open_on_start = env.get_env("ZELOR_OPEN_ON_START") == "1",
      .version = platform::app_version(),
      .system = env.system(),
      .packaged = platform::frozen(),
      .port = dashboard_port_number(env.get_env("ZELOR_PORT")),
  };
  if (config.system == platform::System::kWindows) {
    // A message box waits for its button: on a thread of its own.
    config.show_message = [](const std::string& message) {
      std::thread([message] { platform::show_message_box("Zelor Fenwa", message); }).detach();
    };
  }
  return run_tray(env, config);
}

}  // namespace zf::tray
