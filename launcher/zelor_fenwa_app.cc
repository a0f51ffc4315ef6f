// The launcher: one executable, three roles, each in a process of its own.
//
// run() holds every decision (flag order, --after-install, the plain start
// with its first-run registration) over a Host, so the decisions of every
// system run in tests here; main() wires the real host and is the last line
// of defence: whatever escapes becomes a dated block in the start-up error
// log and exit status 1.
#include "launcher/zelor_fenwa_app.h"

#include <httplib.h>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <typeinfo>

#include "dashboard/dashboard.h"
#include "platform/paths.h"
#include "monitor/monitor.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "platform/release.h"
#include "platform/time_text.h"
#include "system/startup_service.h"
#include "tray/zelor_tray.h"
#include "platform/path_text.h"
#include "platform/process_settings.h"

namespace zf::launcher {

namespace fs = std::filesystem;
using platform::System;

namespace {


constexpr const char* kStartupErrorLog = "zelor_fenwa_startup_error.log";

// The roles in the order their flags are tested: the first present wins.
// The dashboard and the tray show the release identity, so a bad release
// file stops them before they start.
struct RoleEntry {
  Role role;
  std::string_view flag;
  bool loads_release;
  int (*entry)(platform::Env& env, const std::vector<std::string>& args);
};

constexpr RoleEntry kRoles[] = {
    {Role::kDashboard, "--dashboard", true,
     [](platform::Env& env, const std::vector<std::string>&) { return dashboard::run_dashboard(env); }},
    {Role::kMonitor, "--monitor", false, monitor::main},
    {Role::kTray, "--tray", true, [](platform::Env& env, const std::vector<std::string>&) { return tray::main(env); }},
};

const RoleEntry& role_entry(Role role) {
  for (const auto& entry : kRoles) {
    if (entry.role == role) return entry;
  }
  throw std::logic_error("unknown role");
}

// Removes the first occurrence of `flag`; whether there was one.
bool take_flag(std::vector<std::string>& args, std::string_view flag) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (*it == flag) {
      args.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<int> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool registration_allowed(platform::Env& env, Host& host) {
  return host.frozen() && host.executable_path().find("/Volumes/") == std::string::npos &&
         env.get_env("ZELOR_SKIP_STARTUP") != "1";
}

// True when start at login was registered and the launcher should end.
bool first_run_registration(Host& host) {
  if (host.startup_configured() && host.startup_configuration_valid()) return false;
  host.set_open_dashboard_once(true);
  host.set_startup_configured(true);
  try {
    host.set_monitoring_enabled(true);
    host.set_startup(true);
    return true;
  } catch (const std::exception&) {
    // A failed registration is never reported; the tray runs instead.
    host.set_startup_configured(false);
    host.set_open_dashboard_once(false);
    return false;
  }
}

std::string type_name(const char* mangled) {
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return mangled;
}

StartupFailure describe_current_exception(const std::string& where) {
  try {
    throw;
  } catch (const std::exception& error) {
    return {type_name(typeid(error).name()), error.what(), where};
  } catch (...) {
#if defined(__GNUG__)
    if (const std::type_info* type = abi::__cxa_current_exception_type()) return {type_name(type->name()), "", where};
#endif
    return {"unknown", "", where};
  }
}

constexpr const char* kMacDialogScript =
    "display dialog \"O Zelor Fenwa não conseguiu iniciar. Um diagnóstico foi salvo em:\" & return & "
    "\"~/Library/Application Support/Zelor Fenwa/zelor_fenwa_startup_error.log\" "
    "with title \"Zelor Fenwa\" buttons {\"OK\"} default button \"OK\" with icon caution";

class RealHost final : public Host {
 public:
  explicit RealHost(platform::Env& env) : env_(env) {}
  bool frozen() const override { return platform::frozen(); }
  std::string executable_path() const override { return platform::path_utf8(platform::executable_path()); }
  void init_db() override { storage::init_db(); }
  bool startup_configured() override { return storage::startup_configured(); }
  void set_startup_configured(bool configured) override { storage::set_startup_configured(configured); }
  void set_open_dashboard_once(bool open) override { storage::set_open_dashboard_once(open); }
  void set_monitoring_enabled(bool enabled) override { storage::set_monitoring_enabled(enabled); }
  bool take_uninstalled_mark() override {
    std::error_code error;
    bool found = fs::exists(platform::data_dir() / platform::UNINSTALLED_MARK, error);
    if (found) fs::remove(platform::data_dir() / platform::UNINSTALLED_MARK, error);
    return found;
  }
  bool startup_enabled() override { return system::startup_enabled(); }
  bool startup_configuration_valid() override { return system::startup_configuration_valid(); }
  void set_startup(bool enabled) override { system::set_startup(enabled); }
  bool dashboard_is_ready() override { return launcher::dashboard_is_ready(env_.get_env("ZELOR_PORT")); }
  int run_role(Role role, const std::vector<std::string>& args) override {
    const RoleEntry& entry = role_entry(role);
    if (entry.loads_release) platform::release();
    return entry.entry(env_, args);
  }

 private:
  platform::Env& env_;
};

}  // namespace

int run(platform::Env& env, Host& host, std::vector<std::string> args, std::string& step) {
  step = "init_db";
  host.init_db();

  if (take_flag(args, "--after-install")) {
    step = "--after-install";
    // Installed again after an uninstall that kept the data: a first
    // installation, whose registration the kept notes must not skip (the
    // uninstaller removed the Run value). An update has no mark.
    if (host.take_uninstalled_mark()) host.set_startup_configured(false);
    if (env.system() == System::kMacos && host.startup_enabled()) {
      host.set_open_dashboard_once(true);
      try {
        host.set_startup(true);
        return 0;
      } catch (const std::exception&) {
        // The new copy runs as a plain start instead.
      }
    }
    if (host.startup_configured()) env.set_env("ZELOR_SKIP_STARTUP", "1");
  }

  for (const auto& entry : kRoles) {
    if (!take_flag(args, entry.flag)) continue;
    if (entry.role == Role::kTray && take_flag(args, "--open-dashboard")) env.set_env("ZELOR_OPEN_ON_START", "1");
    step = std::string(entry.flag);
    return host.run_role(entry.role, args);
  }

  step = "plain start";
  if (host.dashboard_is_ready()) {
    env.open_url(platform::dashboard_url(env.get_env("ZELOR_PORT")));
    return 0;
  }
  if (registration_allowed(env, host)) {
    step = "first-run registration";
    // On macOS the loaded LaunchAgent starts the tray; a Run value starts
    // nothing before the next login, so Windows becomes the tray at once.
    if (first_run_registration(host) && env.system() != System::kWindows) return 0;
  }
  env.set_env("ZELOR_OPEN_ON_START", "1");
  step = "--tray (plain start)";
  return host.run_role(Role::kTray, args);
}

std::optional<std::string> info_text(const std::vector<std::string>& args) {
  auto has = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  // A role's own flags are the role's: the monitor answers --help itself.
  for (const auto& entry : kRoles) {
    if (has(entry.flag)) return std::nullopt;
  }
  if (has("--help")) {
    return "Uso: zelor-fenwa [--tray [--open-dashboard] | --dashboard | --monitor [--listar-grupos]]\n"
           "Sem opção: abre o painel que já está aberto, ou inicia o ícone da bandeja.\n"
           "  --tray            o ícone da bandeja, que inicia e vigia o painel\n"
           "  --open-dashboard  com --tray: abre o painel no navegador quando ele estiver pronto\n"
           "  --dashboard       o painel em http://127.0.0.1:8765/ (a porta de ZELOR_PORT)\n"
           "  --monitor         o monitor dos grupos do Telegram (--listar-grupos: só lista os grupos)\n"
           "  --after-install   o início logo depois de uma instalação\n"
           "  --version         a versão e o canal de atualização\n";
  }
  if (has("--version")) return "Zelor Fenwa " + platform::app_version() + " (" + platform::update_channel() + ")\n";
  return std::nullopt;
}

bool dashboard_is_ready(const std::optional<std::string>& port_text) {
  auto port = parse_port(port_text.value_or("8765"));
  if (!port) return false;
  // The client's time-outs apply per step (connect, each read), so the whole
  // probe runs on a thread of its own and is given two seconds in all; a
  // probe still running then is abandoned and ends by its own time-outs.
  auto answer = std::make_shared<std::promise<bool>>();
  auto ready = answer->get_future();
  std::thread([answer, port = *port] {
    bool ok = false;
    try {
      httplib::Client client("127.0.0.1", port);
      client.set_connection_timeout(2, 0);
      client.set_read_timeout(2, 0);
      client.set_write_timeout(2, 0);
      auto response = client.Get("/status");
      ok = response && response->status >= 200 && response->status < 300;
    } catch (...) {
    }
    answer->set_value(ok);
  }).detach();
  return ready.wait_for(std::chrono::seconds(2)) == std::future_status::ready && ready.get();
}

std::string startup_error_block(const StartupFailure& failure, std::chrono::system_clock::time_point now) {
  return "\n[" + platform::local_text(now, "%Y-%m-%dT%H:%M:%S") + "]\n" + "Tipo: " + failure.kind + "\n" +
         "Mensagem: " + failure.message + "\n" + "Onde: " + failure.where + "\n";
}

void report_startup_error(const StartupFailure& failure, platform::Env& env, const std::optional<fs::path>& data_dir,
                          std::ostream& err) {
  const System system = env.system();
  const auto now = env.wall_now();
  if (data_dir) {
    try {
      platform::create_private_dirs(*data_dir);
      std::ofstream log(*data_dir / kStartupErrorLog, std::ios::binary | std::ios::app);
      log << startup_error_block(failure, now);
    } catch (...) {
      // Nothing is left to report a failed report to but standard error.
    }
  }
  if (system != System::kWindows) {
    err << "Zelor Fenwa não conseguiu iniciar (" << failure.where << "): " << failure.kind << ": "
        << failure.message << std::endl;
  }
  if (system == System::kMacos) {
    try {
      env.run({"osascript", "-e", kMacDialogScript});
    } catch (...) {
    }
  }
}

int main(int argc, char** argv) {
  // Every role prints accents (the monitor's log lines, emoji too) to
  // readers that expect the POSIX bytes: UTF-8 and no "\r\n" on Windows.
  platform::use_utf8_console_output();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string step = "data directory";
  platform::Env& env = platform::Env::real();
  try {
    platform::data_dir();
    step = "--version";
    if (auto text = info_text(args)) {
      std::cout << *text << std::flush;
      return 0;
    }
    step = "data directory";
    RealHost host(env);
    return run(env, host, std::move(args), step);
  } catch (...) {
    StartupFailure failure = describe_current_exception(step);
    std::optional<fs::path> data_dir;
    try {
      data_dir = platform::data_dir();
    } catch (...) {
    }
    report_startup_error(failure, env, data_dir, std::cerr);
    return 1;
  }
}

}  // namespace zf::launcher
