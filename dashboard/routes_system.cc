// The routes that act on the application rather than on the user's data.
// Each does the smallest thing and answers with a notice: start at login
// through the system's service, update checks and preferences through the
// update service, installation through its guard. Removal writes its script
// or command, starts it detached and answers a page with its own style,
// since the resources it would load may be gone by then.
#include "dashboard/routes_system.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <kainjow/mustache.hpp>

#include "dashboard/friendly_error.h"
#include "dashboard/http_util.h"
#include "dashboard/supervision.h"
#include "platform/paths.h"
#include "storage/settings_store.h"
#include "storage/update_store.h"
#include "storage/storage.h"
#include "platform/release.h"
#include "platform/text.h"
#include "system/startup_logic.h"
#include "system/startup_service.h"
#include "system/update_service.h"
#include "platform/path_text.h"

namespace zf::dashboard {

namespace {

using system::UpdateResult;

// Sent as a whole HTML body, not as a notice, so its link is real markup.
constexpr std::string_view kInstallUnavailable =
    "Não foi possível preparar a atualização. O Zelor continua disponível. "
    "<a href='/?view=notificacoes#updates'>Voltar às atualizações</a>";
// The removal and update pages carry their own style: the resource directory
// may be gone or replaced by the time the browser would ask for it.
constexpr std::string_view kStandaloneStyle =
    "body{font-family:system-ui;background:#071a31;color:#fff;display:grid;place-items:center;min-height:100vh;"
    "margin:0;text-align:center}main{max-width:560px}h1{color:#8ee73a}";

// Title and body are inserted as they come. Callers must pass text through html_escape first
// unless it is fixed markup, as update_ready_page does.
std::string standalone_page(std::string_view title, std::string_view body) {
  return "<!doctype html><meta charset='utf-8'><title>" + std::string(title) + "</title><style>" +
         std::string(kStandaloneStyle) + "</style><main>" + std::string(body) + "</main>";
}

// False for a missing name and for a value of another type: the string "true" does not count. The
// type test also keeps get from throwing.
bool is_true(const UpdateResult& result, const char* name) {
  auto it = result.find(name);
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

std::string upper_trimmed(std::string_view text) {
  std::string value = platform::trim(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of accented letters may be where char is signed.
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return value;
}

void html_answer(httplib::Response& res, std::string_view body, int status = 200) {
  res.status = status;
  res.set_content(std::string(body), "text/html; charset=utf-8");
}

void standalone_answer(httplib::Response& res, const std::string& page) {
  // Built once, from the same constant that standalone_page embeds. A page sent through here must
  // carry exactly that style, or the policy and the page no longer agree.
  static const std::string policy = inline_style_policy(kStandaloneStyle);
  res.set_header("Content-Security-Policy", policy);
  html_answer(res, page);
}

// Anything that is not macOS is treated as Windows, so the caller must rule out other systems
// first. On Windows the installed uninstaller is preferred; without one, a PowerShell command
// removes the default data directory, worked out from LOCALAPPDATA and the home directory, not
// host.data_dir.
void start_removal(const SystemRoutesHost& host) {
  if (host.system == platform::System::kMacos) {
    host.start_detached({"/bin/sh", "-c", macos_removal_script(system::mac_plist(host.home), host.data_dir)});
  } else if (host.uninstaller) {
    host.start_detached(uninstaller_removal_command(*host.uninstaller));
  } else {
    host.start_detached(windows_removal_command(
        platform::default_data_dir_for(platform::System::kWindows, host.local_app_data, host.home)));
  }
}

}  // namespace

// Makes text fit for element content and for quoted attributes. One pass over the input means the
// ampersands it adds are not escaped again: <b> becomes &lt;b&gt;. Other bytes, UTF-8 sequences
// included, pass unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The message comes from the updater, so it is escaped before it joins the markup.
std::string update_ready_page(std::string_view message) {
  return standalone_page("Atualizando Zelor Fenwa", "<h1>Atualização pronta ✓</h1><p>" + html_escape(message) +
                                                        "</p><p>Esta janela pode ser fechada.</p>");
}

// Returns one shell word. Text made only of letters, digits and the listed signs stays bare; the
// rest is put in single quotes, and so is empty text, which would otherwise vanish from the
// command line.
std::string posix_quote(std::string_view text) {
  bool safe = !text.empty();
  for (unsigned char c : text)
    if (!std::isalnum(c) && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos)
      safe = false;
  if (safe) return std::string(text);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the text is closed, a double-quoted
  // quote is added and the text is reopened: it's becomes 'it'"'"'s'.
  for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// The two-second sleep lets the answer page reach the browser before anything is removed.
// launchctl is given the plist's path, so it must run before that file is deleted. Its failure,
// for instance when the agent was never loaded, is ignored and the removal goes on.
std::string macos_removal_script(const std::filesystem::path& launch_agent, const std::filesystem::path& data_dir) {
  std::string agent = posix_quote(platform::path_utf8(launch_agent));
  return "sleep 2; launchctl bootout gui/$(id -u) " + agent + " >/dev/null 2>&1 || true; rm -f " + agent +
         "; rm -rf " + posix_quote(platform::path_utf8(data_dir)) + " " + posix_quote("/Applications/Zelor Fenwa.app");
}

namespace {

// `text` written inside a PowerShell single-quoted text.
std::string powershell_quoted_body(std::string_view text) {
  // PowerShell reads the typographic single quotes (U+2018 to U+201B, in
  // UTF-8 E2 80 98 to E2 80 9B) as quotes too; a lone one would end the
  // text and let the rest of the path run as a command.
  std::string out;
  // Walks by index because the typographic quotes take three bytes. A plain quote is doubled, so
  // D'Avila becomes D''Avila.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // Both copies keep the original character, so PowerShell reads back the same path. The index
      // moves two further here and one in the loop, passing the whole sequence; otherwise its last
      // bytes would be added again.
      std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Returned as an argument list, with the script as the single argument after -Command. It waits
// two seconds for the answer page, drops the start-at-login entry, then deletes the directory; a
// missing entry does not stop the deletion.
std::vector<std::string> windows_removal_command(const std::filesystem::path& app_dir) {
  // Must be quoted for the single-quoted text it is placed in. -LiteralPath then keeps brackets in
  // a folder name from being read as wildcards.
  std::string dir = powershell_quoted_body(platform::path_utf8(app_dir));
  return {"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command",
          "Start-Sleep -Seconds 2; Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
          "-Name 'Zelor Fenwa' -ErrorAction SilentlyContinue; Remove-Item -LiteralPath '" +
              dir + "' -Recurse -Force -ErrorAction SilentlyContinue"};
}

// Expects the installed layout: for root/bin/program the uninstaller is looked for in root. A
// program outside a directory named "bin" gives nullopt, even if a file of that name lies above
// it.
std::optional<std::filesystem::path> installed_uninstaller(const std::filesystem::path& executable) {
  std::filesystem::path candidate = executable.parent_path().parent_path() / platform::UNINSTALLER_NAME;
  // The overload with an error code reports an unreadable path as not a regular file instead of
  // throwing, and so ends in nullopt.
  std::error_code error;
  if (executable.parent_path().filename() != "bin" || !std::filesystem::is_regular_file(candidate, error))
    return std::nullopt;
  return candidate;
}

std::vector<std::string> uninstaller_removal_command(const std::filesystem::path& uninstaller) {
  // Silent, and the data too: the uninstaller asks the dashboard and the
  // tray to quit and ends what stays before it removes anything.
  return {platform::path_utf8(uninstaller), "/S", "/REMOVEDATA"};
}

// Gathers everything the system routes take from the computer into one value, so the handlers
// below reach the updater, the startup service and the process launcher through it.
SystemRoutesHost system_routes_host() {
  SystemRoutesHost host{
      .system = platform::current_system(),
      .version = platform::app_version(),
      .updater = system::production_updater(),
      .set_startup = [](bool enabled) { system::set_startup(enabled); },
      .stop_monitor = [] { stop_monitor(); },
      .start_detached = [](const std::vector<std::string>& argv) { platform::start_detached(argv); },
      .templates_dir = platform::resource_dir() / "templates",
      .home = platform::home_dir(),
      .data_dir = platform::data_dir(),
      .local_app_data = process_env().get_env("LOCALAPPDATA"),
  };
  // Left unset when frozen() is false, which makes start_removal fall back to the PowerShell
  // command.
  if (host.system == platform::System::kWindows && platform::frozen())
    host.uninstaller = installed_uninstaller(platform::executable_path());
  return host;
}

// The entry point for the running application; the overload below accepts any host.
void register_system_routes(Router& router) { register_system_routes(router, system_routes_host()); }

void register_system_routes(Router& router, const SystemRoutesHost& given) {
  // The handlers outlive this call, so they share a copy of the host instead of referring to the
  // caller's. It is const because requests may be served on several threads at once.
  auto host = std::make_shared<const SystemRoutesHost>(given);

  router.post("/sistema/inicializacao", [host](const httplib::Request& req, httplib::Response& res) {
    // An unticked box is not sent at all and reads as something other than "1", which means off.
    bool enabled = form_value(req, "enabled") == "1";
    try {
      host->set_startup(enabled);
    } catch (const std::exception& error) {
      return notice_redirect(res, "sistema", friendly_error(error));
    }
    // Recorded only after the system accepted the change. If set_startup throws, the stored
    // preference still shows what was in force before.
    storage::record_startup_enabled(enabled);
    std::string_view message =
        enabled ? "O Zelor Fenwa iniciará junto com o computador." : "Inicialização automática desativada.";
    storage::log_system_event("sistema", message);
    notice_redirect(res, "sistema", message);
  });

  router.post("/sistema/atualizacoes/verificar", [host](const httplib::Request&, httplib::Response& res) {
    // A check asked for by hand clears an earlier postponement, so a version the user had put off
    // can be announced again.
    storage::set_dismissed_update_version("");
    UpdateResult result = system::check_for_updates(host->version, host->updater);
    std::string message = system::result_text(result, "message");
    storage::log_system_event("atualizacao", message);
    notice_redirect(res, "notificacoes", message, "updates");
  });

  router.post("/sistema/atualizacoes/preferencias", [](const httplib::Request& req, httplib::Response& res) {
    // Both preferences are written together, so a box missing from the form turns its preference
    // off.
    storage::set_update_preferences(
        {.notify = form_value(req, "notify") == "1", .automatic = form_value(req, "automatic") == "1"});
    notice_redirect(res, "notificacoes", "Preferências de atualização salvas neste computador.", "updates");
  });

  router.get("/sistema/atualizacoes/status", [host](const httplib::Request&, httplib::Response& res) {
    // Works from the cached result and does not call check_for_updates, unlike the check and
    // install routes.
    UpdateResult cached = system::cached_status(host->version, host->updater.channel);
    std::string latest = system::result_text(cached, "latest_version");
    // Three conditions must hold: notices are wanted, an update is available and that version was
    // not postponed. After postponing 1.2.0, a latest version of 1.2.0 gives false, while 1.3.0
    // gives true.
    bool notify = system::update_preferences().notify && system::result_text(cached, "state") == "available" &&
                  storage::dismissed_update_version() != latest;
    json_answer(res, {{"notify", notify},
                      {"current_version", host->version},
                      {"channel", host->updater.channel},
                      {"latest_version", latest},
                      {"notes", cached.contains("notes") ? cached["notes"] : nlohmann::ordered_json("")},
                      {"message", cached.value("message", nlohmann::ordered_json(""))}});
  });

  router.post("/sistema/atualizacoes/adiar", [host](const httplib::Request& req, httplib::Response& res) {
    std::string version = form_value(req, "version");
    UpdateResult cached = system::cached_status(host->version, host->updater.channel);
    // Only the version currently known as latest can be postponed. A page left open since an older
    // one changes nothing, yet still gets ok, since its banner can close either way.
    if (!version.empty() && version == system::result_text(cached, "latest_version"))
      storage::set_dismissed_update_version(version);
    json_answer(res, {{"ok", true}});
  });

  router.post("/sistema/atualizacoes/instalar", [host](const httplib::Request&, httplib::Response& res) {
    try {
      // Checks anew instead of using the cached status, so what is installed is the update on
      // offer now. Unless it is both available and ready for automatic installation, the check's
      // own message is shown.
      UpdateResult result = system::check_for_updates(host->version, host->updater);
      if (system::result_text(result, "state") != "available" || !is_true(result, "automatic_install_ready"))
        return notice_redirect(res, "sistema", system::result_text(result, "message"));
      std::string message;
      // The inner try handles refusals by the updater, whose text is shown to the user. Any other
      // exception, from the check as well, reaches the outer catch, which logs the detail to
      // stderr and answers with the general 503 page.
      try {
        message = host->updater.install(result);
      } catch (const system::UpdateError& error) {
        return notice_redirect(res, "sistema", error.what());
      }
      // Reached only after install returned, so the log entry and the closing page stand for a
      // prepared update.
      storage::log_system_event("atualizacao", message);
      standalone_answer(res, update_ready_page(message));
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Falha ao preparar atualização: %s: %s\n", typeid(error).name(), error.what());
      html_answer(res, kInstallUnavailable, 503);
    }
  });

  router.get("/termos", [host](const httplib::Request&, httplib::Response& res) {
    // Read on each request. A missing file throws out of the handler instead of showing an empty
    // page.
    std::ifstream in(host->templates_dir / "terms.html", std::ios::binary);
    if (!in) throw std::runtime_error("terms.html missing");
    std::ostringstream text;
    text << in.rdbuf();
    kainjow::mustache::mustache page(text.str());
    // Rendered with no values, so any variable in the template comes out empty.
    html_answer(res, page.render(kainjow::mustache::data{}));
  });

  router.post("/sistema/desinstalar", [host](const httplib::Request& req, httplib::Response& res) {
    // Case and outer spaces are forgiven: " remover " passes, while a blank or partial word goes
    // back with a notice before anything is stopped or removed.
    if (upper_trimmed(form_value(req, "confirmation")) != "REMOVER")
      return notice_redirect(res, "", "Digite REMOVER para confirmar a desinstalação completa.");
    host->stop_monitor();
    // start_removal relies on this test, because it would run the Windows commands on any system
    // other than macOS.
    if (host->system != platform::System::kMacos && host->system != platform::System::kWindows)
      return notice_redirect(res, "", "Desinstalação automática disponível no macOS e Windows.");
    try {
      // Only a failure to start is seen here. The removal itself runs detached and later, which is
      // why the page says it has begun, not that it is done.
      start_removal(*host);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Falha ao iniciar a remoção: %s\n", error.what());
      return notice_redirect(res, "", "Não foi possível iniciar a remoção. Tente novamente; se continuar, procure o "
                                      "suporte.");
    }
    standalone_answer(res, standalone_page("Zelor Fenwa removido",
                                           "<h1>Remoção iniciada</h1><p>O Zelor Fenwa, a sessão do Telegram, os "
                                           "dados da API e todo o histórico serão apagados deste computador. Você "
                                           "já pode fechar esta janela.</p>"));
  });
}

}  // namespace zf::dashboard
