// The system routes over loopback HTTP: start at login, update preferences,
// notice and dismissal, installation against a local HTTPS feed, the terms
// page and the complete removal on each system (the removal's programs are
// recorded, never run).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "dashboard/http_util.h"
#include "dashboard/process_env.h"
#include "dashboard/server.h"
#include "dashboard/routes_system.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "system/startup_service.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/test_support.h"
#include "tests/tray_fake_facility.h"
#include "tests/update_test_feed.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using dashboard::SystemRoutesHost;
using platform::System;
// The notice of a redirect, its fragment left out.
std::string notice_of(const httplib::Result& result) {
  // Reads the decoded `notice` parameter from the Location header. The result must hold a
  // response, since it is dereferenced without a check.
  return dashboard::url_query_value(result->get_header_value("Location"), "notice");
}
// The `view` parameter of the same Location header, with the same precondition.
std::string view_of(const httplib::Result& result) {
  return dashboard::url_query_value(result->get_header_value("Location"), "view");
}

// A page that brings its own style: its policy allows that style (by its hash,
// as the browser checks it) and nothing else.
void expect_only_its_own_style(const httplib::Response& page) {
  // 7 is the length of "<style>", so the text starts right after the tag. The hash covers the
  // exact bytes between the tags, whitespace included.
  auto begin = page.body.find("<style>") + 7;
  std::string style = page.body.substr(begin, page.body.find("</style>") - begin);
  EXPECT_EQ(dashboard::inline_style_policy(style), page.get_header_value("Content-Security-Policy"));
  // Browsers enforce every policy header they receive, so a second, more general one could still
  // block the page's style.
  EXPECT_EQ(1u, page.get_header_value_count("Content-Security-Policy"));
  EXPECT_EQ("DENY", page.get_header_value("X-Frame-Options"));
}

constexpr const char* kForm = "application/x-www-form-urlencoded";
// The feed's default answer: newer than the 2.6.0 that host() reports, with both the address and
// the hash that an installation needs. The angle brackets in the notes show where text is escaped
// and where it is passed on unchanged.
constexpr const char* kAvailable =
    R"({"update_available": true, "version": "2.7.0", "download_url": "https://downloads.example/z.dmg",
        "sha256": "ABCDEF", "notes": "Correções <importantes>"})";

// Runs the system routes in this process against a local HTTPS feed. host() builds the routes'
// surroundings out of recorders, serve() puts them on a loopback port with a thread of its own,
// and post() and status() talk to it as a browser would. What the routes would have done to the
// machine ends up in the recorder members, while settings and events go to a database in dir_. A
// test must call serve() before its first request.
class SystemRoutes : public ::testing::Test {
 protected:
  SystemRoutes() {
    dashboard::use_env(platform::Env::real());  // the in-process server's clock
    // The handler reads manifest_ on each request, so a test can change the feed's answer without
    // restarting anything. It runs on the feed server's thread, hence the lock.
    feed_.server().Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    feed_.start();
  }
  // The thread must be joined before the members go: destroying a joinable std::thread ends the
  // program.
  ~SystemRoutes() override { stop(); }

  // Order matters: stop() makes the listening call return, join() waits for that, and then the
  // server the thread was using can be destroyed. Does nothing when no server is up, so serve()
  // and the destructor can both call it.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

  // The system is a parameter, so the macOS and Windows branches can be tested on another
  // platform. The homes contain spaces and apostrophes to exercise the quoting of the removal
  // commands. The callbacks hold `this`, so a host must not be used after its fixture is gone.
  SystemRoutesHost host(System system) {
    return {
        .system = system,
        .version = "2.6.0",
        .updater = {.channel = "stable",
                    .feed_url = feed_.url("/feed"),
                    .ca_bundle = feed_.ca_bundle(),
                    .install = [this](const system::UpdateResult& result) { return install(result); },
                    .env = &platform::Env::real()},
        .set_startup = [this](bool enabled) { startup_calls_.push_back(enabled); },
        .stop_monitor = [this] { ++monitor_stops_; },
        .start_detached =
            [this](const std::vector<std::string>& argv) {
              // Stands for a program that cannot be launched; nothing is recorded in that case.
              if (start_fails_) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
              started_.push_back(argv);
            },
        .templates_dir = dir_ / "templates",
        .home = "/Users/Ana O'Neil",
        .data_dir = "/Users/Ana O'Neil/Library/Application Support/Zelor Fenwa",
        .local_app_data = "C:\\Users\\O'Brien\\AppData\\Local",
    };
  }

  // A dashboard server with the system routes over `host` (replacing the
  // one served before).
  void serve(const SystemRoutesHost& host) {
    // The old server goes first, since port_ and thread_ are about to be reused.
    stop();
    server_ = std::make_unique<dashboard::DashboardServer>();
    // Binding comes before configuration because configure_server takes the port, which the system
    // has only now chosen.
    port_ = server_->bind_to_any_port("127.0.0.1");
    dashboard::configure_server(*server_, port_);
    dashboard::Router router(*server_);
    dashboard::register_system_routes(router, host);
    router.finish();
    // Listening blocks, so it gets its own thread. The loop below returns to the test once the
    // server reports that it is running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  // httplib does not follow redirects by default, so tests see the 302 itself and its Location.
  // The longer read timeout leaves room for routes that query the feed before they answer.
  httplib::Result post(const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30);
    return client.Post(path.c_str(), body, kForm);
  }
  // ordered_json keeps the members in the order they were sent, which a test compares. A failed
  // request fails the expectation and yields a JSON null, so an empty result is not dereferenced.
  nlohmann::ordered_json status() {
    httplib::Client client("127.0.0.1", port_);
    auto result = client.Get("/sistema/atualizacoes/status");
    EXPECT_TRUE(result && result->status == 200);
    return nlohmann::ordered_json::parse(result ? result->body : "null");
  }
  // Takes effect from the next request to the feed.
  void set_manifest(const std::string& manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = manifest;
  }

  std::vector<std::string> events(const std::string& type) {
    return testing::event_messages(dir_ / "monitor_bug.db", type);
  }

  // Declared first because db_ and feed_ are built from it; members are destroyed in reverse
  // order, so it also outlives them.
  testing::TempDir dir_;
  testing::ScopedDatabase db_{dir_ / "monitor_bug.db"};
  testing::HttpsFeed feed_{dir_.path()};
  std::mutex mutex_;
  std::string manifest_ = kAvailable;
  // What an installation does in the running test. It is called while the server handles a
  // request, and its text becomes the answer shown to the user.
  std::function<std::string(const system::UpdateResult&)> install = [](const system::UpdateResult&) {
    return std::string("Instalando.");
  };
  // This recorder and the two below are filled while a request is handled and read by the test
  // after the answer has arrived; no lock guards them.
  std::vector<bool> startup_calls_;
  int monitor_stops_ = 0;
  std::vector<std::vector<std::string>> started_;
  bool start_fails_ = false;
  std::unique_ptr<dashboard::DashboardServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SystemRoutes, StartAtLoginStoresAndAnnouncesOnlyASuccessfulSwitch) {
  serve(host(System::kMacos));
  // Just the value 1 switches it on. A missing field, as a browser sends for a cleared checkbox,
  // and the word "true" both mean off.
  const struct {
    const char* body;
    bool enabled;
    const char* notice;
  } cases[] = {
      {"enabled=1", true, "O Zelor Fenwa iniciará junto com o computador."},
      {"", false, "Inicialização automática desativada."},
      {"enabled=true", false, "Inicialização automática desativada."},
  };
  for (const auto& c : cases) {
    auto result = post("/sistema/inicializacao", c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(302, result->status);
    EXPECT_EQ(c.notice, notice_of(result)) << c.body;
    // A successful switch leaves its mark in four places: the stored setting, the call to the
    // system, the redirect's notice and the event log.
    EXPECT_EQ(c.enabled ? "1" : "0", storage::get_setting("startup_enabled")) << c.body;
    EXPECT_EQ(c.enabled, startup_calls_.back()) << c.body;
    EXPECT_EQ("sistema", view_of(result));
    EXPECT_EQ(c.notice, events("sistema").back());
  }
}

TEST_F(SystemRoutes, StartAtLoginOnLinuxGivesTheGenericMessageAndStoresNothing) {
  SystemRoutesHost linux = host(System::kLinux);
  // The real function replaces the recorder, so the route has to deal with a genuine failure.
  linux.set_startup = [](bool enabled) { system::set_startup(enabled); };
  serve(linux);
  for (const char* body : {"enabled=1", "enabled=0"}) {
    auto result = post("/sistema/inicializacao", body);
    ASSERT_TRUE(result);
    EXPECT_EQ("Não foi possível concluir esta ação. Tente novamente; se continuar, procure o suporte.",
              notice_of(result));
  }
  // The fallback comes back, so there is no stored row: the setting must not be written before the
  // switch has succeeded.
  EXPECT_EQ("unset", storage::get_setting("startup_enabled", "unset"));
  EXPECT_TRUE(events("sistema").empty());
}

TEST_F(SystemRoutes, UpdateNoticeFollowsPreferenceDismissalAndManualCheck) {
  serve(host(System::kMacos));
  // "yes" is not 1, so automatic is stored as 0 below while notify is stored as 1.
  auto saved = post("/sistema/atualizacoes/preferencias", "notify=1&automatic=yes");
  ASSERT_TRUE(saved);
  EXPECT_EQ("Preferências de atualização salvas neste computador.", notice_of(saved));
  EXPECT_TRUE(saved->get_header_value("Location").ends_with("#updates"));
  EXPECT_EQ("1", storage::get_setting("updates_notify"));
  EXPECT_EQ("0", storage::get_setting("updates_automatic"));

  EXPECT_FALSE(status()["notify"]) << "nothing checked yet";
  // The manual check fetches the feed. Until then status() had no newer version to announce, even
  // with notify switched on.
  auto checked = post("/sistema/atualizacoes/verificar");
  ASSERT_TRUE(checked);
  EXPECT_EQ("A versão 2.7.0 está disponível.", notice_of(checked));
  EXPECT_EQ("notificacoes", view_of(checked));
  EXPECT_EQ(std::vector<std::string>{"A versão 2.7.0 está disponível."}, events("atualizacao"));

  auto answer = status();
  std::vector<std::string> members;
  for (auto& [name, value] : answer.items()) members.push_back(name);
  // Pins the order of the members as well as their names. The notes are passed on with their angle
  // brackets, so escaping is left to whoever displays them.
  EXPECT_EQ((std::vector<std::string>{"notify", "current_version", "channel", "latest_version", "notes", "message"}),
            members);
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"notify": true, "current_version": "2.6.0", "channel": "stable",
      "latest_version": "2.7.0", "notes": "Correções <importantes>", "message": "A versão 2.7.0 está disponível."})"),
            answer);

  // Another version: stored nowhere, still ok.
  for (const char* body : {"version=2.6.9", "version=", ""}) {
    // The offered version is 2.7.0. Naming another one, an empty one or none is answered with ok
    // yet leaves the notice up.
    auto dismissed = post("/sistema/atualizacoes/adiar", body);
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(nlohmann::json::parse(R"({"ok": true})"), nlohmann::json::parse(dismissed->body)) << body;
    EXPECT_TRUE(status()["notify"]) << body;
  }
  // Naming the offered version stores it and silences the notice, until a manual check brings it
  // back.
  ASSERT_TRUE(post("/sistema/atualizacoes/adiar", "version=2.7.0"));
  EXPECT_EQ("2.7.0", storage::get_setting("updates_dismissed_version"));
  EXPECT_FALSE(status()["notify"]);
  ASSERT_TRUE(post("/sistema/atualizacoes/verificar"));
  EXPECT_TRUE(status()["notify"]) << "a manual check announces it again";

  // notify is absent from this form, which counts as off, so the notice disappears although 2.7.0
  // is still on offer.
  ASSERT_TRUE(post("/sistema/atualizacoes/preferencias", "automatic=1"));
  EXPECT_FALSE(status()["notify"]);

  // A feed that does not send JSON ends in a redirect with a calm message, not in an error page.
  set_manifest("<html>");
  checked = post("/sistema/atualizacoes/verificar");
  EXPECT_EQ("Não foi possível verificar agora. O monitor continua funcionando normalmente.", notice_of(checked));
}

TEST_F(SystemRoutes, InstallChecksAfreshAndAnswersEachOutcome) {
  serve(host(System::kMacos));
  const std::string ready_prefix =
      "<!doctype html><meta charset='utf-8'><title>Atualizando Zelor Fenwa</title><style>body{font-family:"
      "system-ui;background:#071a31;color:#fff;display:grid;place-items:center;min-height:100vh;margin:0;"
      "text-align:center}main{max-width:560px}h1{color:#8ee73a}</style><main><h1>Atualização pronta ✓</h1><p>";
  // One row per outcome. Without a newer version, a download address or a hash, or with an
  // unreadable answer, the route redirects before reaching the installer. Once called, the
  // installer may return a text (the ready page, 200), throw UpdateError (its own message in a
  // redirect) or throw anything else (a fixed 503 text that does not reveal "disco cheio").
  const struct {
    const char* manifest;
    std::function<std::string()> installer;  // null: never reached
    int status;
    std::string notice_or_body;
  } cases[] = {
      {R"({"update_available": false, "version": "2.6.0"})", nullptr, 302, "Seu Zelor Fenwa está atualizado."},
      {R"({"update_available": true, "version": "2.7.0", "download_url": "https://d.example/z.dmg"})", nullptr, 302,
       "A versão 2.7.0 está disponível."},
      {R"({"update_available": true, "version": "2.7.0", "sha256": "ab"})", nullptr, 302,
       "A versão 2.7.0 está disponível."},
      {"[]", nullptr, 302, "Não foi possível verificar agora. O monitor continua funcionando normalmente."},
      {kAvailable, [] { return std::string("Versão <2.7.0> & \"nova\" 'pronta'"); }, 200,
       ready_prefix + "Versão &lt;2.7.0&gt; &amp; &quot;nova&quot; &#x27;pronta&#x27;</p><p>Esta janela pode ser "
                      "fechada.</p></main>"},
      {kAvailable,
       []() -> std::string { throw system::UpdateError("Uma atualização já está sendo preparada. Aguarde."); },
       302, "Uma atualização já está sendo preparada. Aguarde."},
      {kAvailable, []() -> std::string { throw std::runtime_error("disco cheio"); }, 503,
       "Não foi possível preparar a atualização. O Zelor continua disponível. "
       "<a href='/?view=notificacoes#updates'>Voltar às atualizações</a>"},
  };
  for (const auto& c : cases) {
    // The feed changes without a manual check in between, so the route must fetch it itself;
    // reusing the previous round's result would give the wrong outcome.
    set_manifest(c.manifest);
    int calls = 0;
    // Captures this round's locals by reference, so it must be replaced before the next request
    // that can reach the installer.
    install = [&](const system::UpdateResult& result) {
      ++calls;
      EXPECT_EQ("2.7.0", result["latest_version"]);
      return c.installer ? c.installer() : std::string("unexpected");
    };
    auto result = post("/sistema/atualizacoes/instalar");
    ASSERT_TRUE(result) << c.manifest;
    EXPECT_EQ(c.status, result->status) << c.manifest;
    // Exactly one call where the row has an installer, none where it has not.
    EXPECT_EQ(c.installer ? 1 : 0, calls) << c.manifest;
    if (c.status == 302) {
      EXPECT_EQ(c.notice_or_body, notice_of(result));
      EXPECT_EQ("sistema", view_of(result));
    } else {
      EXPECT_EQ(c.notice_or_body, result->body);
    }
    if (c.status == 200) expect_only_its_own_style(*result);
  }
  // Of the seven rows one leaves an event, the successful installation. Its text is stored
  // unescaped, while the page shows the same text with &lt; and &quot;.
  EXPECT_EQ(std::vector<std::string>{"Versão <2.7.0> & \"nova\" 'pronta'"}, events("atualizacao"));
}

TEST_F(SystemRoutes, TermsPageIsTheTemplateDrawnWithoutValues) {
  // Written before the server starts. The placeholder must vanish because the page is drawn
  // without values, leaving the two HTML parts joined.
  testing::write_file(dir_ / "templates" / "terms.html", "<h1>Termos de uso</h1>{{app_name}}<p>fim</p>");
  serve(host(System::kLinux));
  httplib::Client client("127.0.0.1", port_);
  auto result = client.Get("/termos");
  ASSERT_TRUE(result);
  EXPECT_EQ(200, result->status);
  EXPECT_EQ("<h1>Termos de uso</h1><p>fim</p>", result->body);
  // The path exists but not for this method, hence 405 and not 404.
  EXPECT_EQ(405, client.Post("/termos")->status);
}

TEST_F(SystemRoutes, RemovalNeedsTheWordAndStartsEachSystemsCommand) {
  // The apostrophe in the home closes the quote, adds a double-quoted apostrophe and opens a new
  // quote: 'Ana O'"'"'Neil'. The sleep comes first, so deletion starts two seconds after the
  // command does. `|| true` and the semicolons let the rest run even when the login entry was not
  // loaded.
  const std::string mac_script =
      "sleep 2; launchctl bootout gui/$(id -u) '/Users/Ana O'\"'\"'Neil/Library/LaunchAgents/br.com.zelorfenwa.app.plist'"
      " >/dev/null 2>&1 || true; rm -f '/Users/Ana O'\"'\"'Neil/Library/LaunchAgents/br.com.zelorfenwa.app.plist'"
      "; rm -rf '/Users/Ana O'\"'\"'Neil/Library/Application Support/Zelor Fenwa' '/Applications/Zelor Fenwa.app'";
  // The whole script is a single argument after -Command. Inside its single quotes an apostrophe
  // is doubled, so O'Brien becomes O''Brien.
  const std::vector<std::string> windows_command = {
      "powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command",
      "Start-Sleep -Seconds 2; Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run' "
      "-Name 'Zelor Fenwa' -ErrorAction SilentlyContinue; Remove-Item -LiteralPath "
      "'C:\\Users\\O''Brien\\AppData\\Local/Zelor Fenwa' -Recurse -Force -ErrorAction SilentlyContinue"};
  const std::string uninstaller = "C:/Users/Ana/AppData/Local/Zelor Fenwa/Desinstalar Zelor Fenwa.exe";
  const char* cannot_start = "Não foi possível iniciar a remoção. Tente novamente; se continuar, procure o suporte.";
  // The word is compared without surrounding whitespace and without regard to case: "\tRemover\n"
  // passes, "REMOVE" does not. A wrong word changes nothing, not even the monitor. After the right
  // word the monitor is stopped once in every row, including Linux, where no removal follows, and
  // the rows whose command cannot start.
  const struct {
    System system;
    const char* confirmation;
    int stops;
    std::vector<std::vector<std::string>> started;
    const char* notice;  // null: the removal page
    bool installed = false;  // Windows: the installation's uninstaller is there
    bool start_fails = false;
  } cases[] = {
      {System::kMacos, "REMOVE", 0, {}, "Digite REMOVER para confirmar a desinstalação completa."},
      {System::kWindows, "", 0, {}, "Digite REMOVER para confirmar a desinstalação completa."},
      {System::kLinux, " remover ", 1, {}, "Desinstalação automática disponível no macOS e Windows."},
      {System::kMacos, "\tRemover\n", 1, {{"/bin/sh", "-c", mac_script}}, nullptr},
      {System::kWindows, "REMOVER", 1, {windows_command}, nullptr},
      {System::kWindows, "REMOVER", 1, {{uninstaller, "/S", "/REMOVEDATA"}}, nullptr, true},
      {System::kWindows, "REMOVER", 1, {}, cannot_start, true, true},
      {System::kMacos, "REMOVER", 1, {}, cannot_start, false, true},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so the recorders are emptied before each.
    monitor_stops_ = 0;
    started_.clear();
    start_fails_ = c.start_fails;
    SystemRoutesHost given = host(c.system);
    // With an uninstaller given, the route must run it with its two switches instead of the
    // PowerShell command.
    if (c.installed) given.uninstaller = uninstaller;
    serve(given);
    // Encoding carries the tab, spaces and line break of the test words through the form intact.
    auto result = post("/sistema/desinstalar", "confirmation=" + dashboard::url_encode(c.confirmation));
    ASSERT_TRUE(result);
    EXPECT_EQ(c.stops, monitor_stops_) << c.confirmation;
    EXPECT_EQ(c.started, started_) << c.confirmation;
    if (c.notice) {
      std::string path;
      auto params = testing::location_params(result, &path);
      EXPECT_EQ("/", path);
      // These notices lead back to the start page itself, unlike the update routes, which name a
      // view.
      EXPECT_EQ(0u, params.count("view"));
      EXPECT_EQ(c.notice, notice_of(result));
    } else {
      EXPECT_EQ(200, result->status);
      EXPECT_TRUE(result->body.starts_with("<!doctype html><meta charset='utf-8'><title>Zelor Fenwa removido</title>"));
      EXPECT_TRUE(result->body.ends_with("Você já pode fechar esta janela.</p></main>")) << result->body;
      expect_only_its_own_style(*result);
    }
  }
  // Stopping the monitor for a removal must not store a preference: the setting still has no row
  // after all the rounds.
  EXPECT_EQ("unset", storage::get_setting("monitor_enabled", "unset"));
}

// The package's layout: the uninstaller beside bin\, where the executable is.
TEST(InstalledUninstaller, OnlyBesideTheBinFolderOfTheExecutable) {
  testing::TempDir dir;
  fs::create_directories(dir / "Zelor Fenwa" / "bin");
  fs::create_directories(dir / "build");
  testing::write_file(dir / "Zelor Fenwa" / "Desinstalar Zelor Fenwa.exe", "MZ");
  testing::write_file(dir / "Desinstalar Zelor Fenwa.exe", "MZ");
  EXPECT_EQ(dir / "Zelor Fenwa" / "Desinstalar Zelor Fenwa.exe",
            dashboard::installed_uninstaller(dir / "Zelor Fenwa" / "bin" / "zelor-fenwa.exe"));
  EXPECT_EQ(std::nullopt, dashboard::installed_uninstaller(dir / "build" / "zelor-fenwa.exe"));
  // With the layout intact but the file gone, the same executable yields nothing, so the file's
  // existence is checked too.
  fs::remove(dir / "Zelor Fenwa" / "Desinstalar Zelor Fenwa.exe");
  EXPECT_EQ(std::nullopt, dashboard::installed_uninstaller(dir / "Zelor Fenwa" / "bin" / "zelor-fenwa.exe"));
}

TEST(PosixQuote, TheShellReadsBackEveryPath) {
  // The first two rows hold the characters that pass without quotes. An empty path needs '' or the
  // shell would drop the argument altogether. Anything else, such as a space, $( ) or an accented
  // letter, puts the whole path in single quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/ana/Library/Application_Support", "/Users/ana/Library/Application_Support"},
      {"a@b%c+d=e:f,g.h/i-j", "a@b%c+d=e:f,g.h/i-j"},
      {"", "''"},
      {"/Users/Ana Maria", "'/Users/Ana Maria'"},
      {"/Users/O'Neil", "'/Users/O'\"'\"'Neil'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a\"b`c\\d;e&f|g*h\ni", "'a\"b`c\\d;e&f|g*h\ni'"},
      {"/Users/José", "'/Users/José'"},
  };
  for (const auto& [path, quoted] : cases) {
    EXPECT_EQ(quoted, dashboard::posix_quote(path)) << path;
    // A real shell reads the quoted text back, so the quoting is checked by its effect as well as
    // its spelling. printf '%s' adds no line break, which would spoil the comparison.
    auto echoed = platform::system_runner().run({"/bin/sh", "-c", "printf '%s' " + dashboard::posix_quote(path)});
    EXPECT_EQ(path, echoed.output) << path;
  }
}

// PowerShell ends a single-quoted text at any of its five single quotes,
// the typographic ones included; each is doubled to stay inside.
TEST(WindowsRemovalCommand, EverySingleQuoteOfPowerShellIsDoubled) {
  // In the third row an undoubled quote would end the path early and let the following Remove-Item
  // run as a command of its own. Doubling keeps the whole text one literal path.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\ana\\AppData\\Local\\Zelor Fenwa", "'C:\\Users\\ana\\AppData\\Local\\Zelor Fenwa'"},
      {"C:\\Users\\O'Brien", "'C:\\Users\\O''Brien'"},
      {"C:\\Users\\O\u2019Brien'; Remove-Item C:\\ -Recurse; \u2018",
       "'C:\\Users\\O\u2019\u2019Brien''; Remove-Item C:\\ -Recurse; \u2018\u2018'"},
      {"\u201a\u201b", "'\u201a\u201a\u201b\u201b'"},
  };
  for (const auto& [dir, quoted] : cases) {
    // The script is the last element of the argument list. Searching for the path together with
    // its neighbours, -LiteralPath and -Recurse, shows that the quoted text ends exactly where it
    // should.
    std::string command = dashboard::windows_removal_command(platform::utf8_path(dir)).back();
    EXPECT_NE(std::string::npos, command.find("Remove-Item -LiteralPath " + std::string(quoted) + " -Recurse"))
        << command;
  }
}

// The routes are part of the real dashboard's table.
TEST(SystemRoutesInTheDashboard, RemovalOnLinuxStopsTheMonitorAndSaysWhereItWorks) {
  testing::TempDir dir;
  // The complete dashboard, in place of the fixture's hand-registered routes and recorders, so
  // this fails if the system routes are left out of its table.
  testing::Dashboard dashboard(dir.path());
  auto result = dashboard.client().Post("/sistema/desinstalar", "confirmation=REMOVER", kForm);
  ASSERT_TRUE(result);
  EXPECT_EQ("Desinstalação automática disponível no macOS e Windows.", notice_of(result));
  // A longer path that merely begins with a known route must not match it.
  EXPECT_EQ(404, dashboard.client().Get("/sistema/desinstalar/agora")->status);
}

}  // namespace
}  // namespace zf
