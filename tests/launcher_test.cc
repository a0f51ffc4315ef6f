#include "storage/settings_table_internal.h"
#include "launcher/zelor_fenwa_app.h"

#include <atomic>

#include <gtest/gtest.h>
#include <httplib.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/paths.h"
#include "platform/socket.h"
#include "system/update_installer.h"
#include "tests/fake_env.h"
#include "tests/test_support.h"
#include "tests/user_registrations.h"

namespace zf::launcher {
namespace {

namespace fs = std::filesystem;
using platform::System;

// ---------------------------------------------------------------------------
// The launcher's decisions, over a host and an Env that record what they
// were asked.

// Opening the browser joins the host's record of calls.
struct RecordingEnv final : platform::EnvWrapper {
  RecordingEnv(platform::Env& target, std::vector<std::string>& calls) : EnvWrapper(target), calls(calls) {}
  // Returning true tells run that the browser opened, so the failure path of an opening is not
  // exercised here.
  bool open_url(const std::string& url) override {
    calls.push_back("open " + url);
    return true;
  }
  // A reference to the host's own list, so one vector shows a browser opening in its place among
  // the host calls. The list must outlive this object.
  std::vector<std::string>& calls;
};

struct FakeHost final : Host {
  System os = System::kLinux;
  bool is_frozen = false;
  std::string exe = "/opt/zf/bin/zelor-fenwa";
  std::map<std::string, std::string> env;
  std::map<std::string, std::string, std::less<>> settings;
  bool enabled = false, valid = false, ready = false;
  bool registration_fails = false;
  bool uninstalled_mark = false;
  // Makes set_monitoring_enabled throw before it stores anything, so "monitor_enabled" stays out
  // of settings.
  bool monitor_enabled_write_fails = false;
  std::vector<std::string> calls;

  bool frozen() const override { return is_frozen; }
  std::string executable_path() const override { return exe; }
  // The variable as the run left it.
  std::optional<std::string> get_env(const std::string& name) const {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  }
  void init_db() override { calls.push_back("init_db"); }
  // The notes under the store's keys and values.
  std::string get_setting(std::string_view key) const {
    auto it = settings.find(key);
    return it == settings.end() ? "" : it->second;
  }
  bool startup_configured() override { return get_setting("startup_configured") == "1"; }
  void set_startup_configured(bool on) override { settings["startup_configured"] = on ? "1" : ""; }
  void set_open_dashboard_once(bool on) override { settings["open_dashboard_once"] = on ? "1" : ""; }
  void set_monitoring_enabled(bool on) override {
    if (monitor_enabled_write_fails) throw std::runtime_error("database is locked");
    settings["monitor_enabled"] = on ? "1" : "0";
  }
  bool take_uninstalled_mark() override { return std::exchange(uninstalled_mark, false); }
  bool startup_enabled() override { return enabled; }
  bool startup_configuration_valid() override { return valid; }
  void set_startup(bool on) override {
    calls.push_back(on ? "set_startup(true)" : "set_startup(false)");
    if (registration_fails) throw std::runtime_error("refused");
  }
  bool dashboard_is_ready() override { return ready; }
  int run_role(Role role, const std::vector<std::string>& args) override {
    std::string text = role == Role::kDashboard ? "dashboard" : role == Role::kMonitor ? "monitor" : "tray";
    for (const auto& arg : args) text += " " + arg;
    calls.push_back(text);
    return 7;
  }

  // Runs one start in a fresh FakeEnv built from os and env. The step that run reports is dropped
  // here; StepNamesTheFailingRole covers it.
  int launch(std::vector<std::string> args) {
    testing::FakeEnv fake;
    fake.system_value = os;
    fake.vars = env;
    RecordingEnv recording(fake, calls);
    std::string step;
    int status = run(recording, *this, std::move(args), step);
    // Without this copy get_env would still see the variables from before the run, and
    // ZELOR_OPEN_ON_START could not be checked.
    env = fake.vars;
    return status;
  }
};

using Calls = std::vector<std::string>;
using Settings = std::map<std::string, std::string, std::less<>>;

// The host is not packaged here, so no case may write a setting. For {"--listar-grupos",
// "--monitor"} the first argument is no role flag: the monitor is chosen and receives
// "--listar-grupos" as its remaining argument.
TEST(LauncherDecisions, FirstRoleFlagWinsAndTheRestIsPassedOn) {
  struct Case {
    std::vector<std::string> args;
    std::string role_run;
    // The value expected in ZELOR_OPEN_ON_START afterwards; nullopt means that the variable must
    // stay unset, not merely empty.
    std::optional<std::string> open_on_start;
  };
  const Case cases[] = {
      {{"--dashboard", "--monitor"}, "dashboard --monitor", std::nullopt},
      {{"--monitor", "--tray"}, "monitor --tray", std::nullopt},
      {{"--listar-grupos", "--monitor"}, "monitor --listar-grupos", std::nullopt},
      {{"--tray", "--dashboard"}, "dashboard --tray", std::nullopt},
      {{"--open-dashboard", "--tray"}, "tray", "1"},
      {{"--tray"}, "tray", std::nullopt},
      {{"--after-install", "--monitor"}, "monitor", std::nullopt},
      // Without --tray the flag means nothing: a plain start, which opens the
      // dashboard from the tray in any case.
      {{"--open-dashboard"}, "tray --open-dashboard", "1"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The 7 comes from run_role, so this also proves that a role was run and its status returned.
    EXPECT_EQ(7, host.launch(c.args));
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ((Calls{"init_db", c.role_run}), host.calls) << joined;
    EXPECT_EQ(c.open_on_start, host.get_env("ZELOR_OPEN_ON_START")) << joined;
    EXPECT_TRUE(host.settings.empty()) << joined;
  }
}

TEST(LauncherDecisions, PlainStart) {
  const Settings registered = {{"open_dashboard_once", "1"}, {"startup_configured", "1"}, {"monitor_enabled", "1"}};
  // A rollback blanks the two flags but leaves monitor_enabled at "1": only the registration is
  // undone, not the wish to monitor.
  const Settings rolled_back = {{"open_dashboard_once", ""}, {"startup_configured", ""}, {"monitor_enabled", "1"}};
  struct Case {
    const char* name;
    // Held by value, so each case carries its own scripted answers and collects its own record.
    FakeHost host;
    int status;
    Calls calls;
    Settings settings;
  };
  // Builds a host that counts as an installed build and then lets the case alter it. The
  // development case uses a bare FakeHost, where is_frozen is false and no registration is
  // expected.
  auto packaged = [](auto change) {
    FakeHost host;
    host.is_frozen = true;
    change(host);
    return host;
  };
  Case cases[] = {
      {"dashboard answers", packaged([](FakeHost& h) { h.ready = true; h.env["ZELOR_PORT"] = "9001"; }), 0,
       {"init_db", "open http://127.0.0.1:9001/"}, {}},
      {"first run registers and ends", packaged([](FakeHost&) {}), 0, {"init_db", "set_startup(true)"}, registered},
      // A Run value starts nothing before the next login.
      {"first run on Windows registers, then runs the tray", packaged([](FakeHost& h) { h.os = System::kWindows; }),
       7, {"init_db", "set_startup(true)", "tray"}, registered},
      {"registration of another copy is redone",
       packaged([](FakeHost& h) { h.settings["startup_configured"] = "1"; }), 0, {"init_db", "set_startup(true)"},
       registered},
      {"valid registration runs the tray", packaged([](FakeHost& h) {
         // The stored flag alone is not enough: the case above has it at "1" too, but with valid
         // false, and registers again. Both must hold for the tray to run at once.
         h.settings["startup_configured"] = "1";
         h.valid = true;
       }),
       7, {"init_db", "tray"}, {{"startup_configured", "1"}}},
      {"failed registration is rolled back", packaged([](FakeHost& h) { h.registration_fails = true; }), 7,
       {"init_db", "set_startup(true)", "tray"}, rolled_back},
      {"failed monitor_enabled write is rolled back",
       packaged([](FakeHost& h) { h.monitor_enabled_write_fails = true; }), 7, {"init_db", "tray"},
       {{"open_dashboard_once", ""}, {"startup_configured", ""}}},
      {"mounted volume", packaged([](FakeHost& h) { h.exe = "/Volumes/Zelor Fenwa/Zelor Fenwa.app/x"; }), 7,
       {"init_db", "tray"}, {}},
      {"ZELOR_SKIP_STARTUP", packaged([](FakeHost& h) { h.env["ZELOR_SKIP_STARTUP"] = "1"; }), 7,
       {"init_db", "tray"}, {}},
      {"development run", FakeHost{}, 7, {"init_db", "tray"}, {}},
  };
  // By reference and not const, since launch changes the host that the checks below read.
  for (auto& c : cases) {
    EXPECT_EQ(c.status, c.host.launch({})) << c.name;
    EXPECT_EQ(c.calls, c.host.calls) << c.name;
    EXPECT_EQ(c.settings, c.host.settings) << c.name;
    // The last call tells how the start ended. When the tray ran, ZELOR_OPEN_ON_START must be "1"
    // so that it opens the dashboard; when the start ended after opening the browser or
    // registering, the variable must be absent.
    bool tray_ran = c.calls.back() == "tray";
    EXPECT_EQ(tray_ran ? std::optional<std::string>("1") : std::nullopt, c.host.get_env("ZELOR_OPEN_ON_START"))
        << c.name;
  }
}

TEST(LauncherDecisions, AfterInstall) {
  struct Case {
    const char* name;
    System os;
    bool enabled, registration_fails;
    std::string configured;
    int status;
    Calls calls;
    std::optional<std::string> skip_startup;
    bool uninstalled_mark = false;  // left by an uninstall that kept the data
  };
  const Case cases[] = {
      {"macOS, on: registers again and ends", System::kMacos, true, false, "1", 0,
       {"init_db", "set_startup(true)"}, std::nullopt},
      {"macOS, on, registration fails", System::kMacos, true, true, "1", 7,
       {"init_db", "set_startup(true)", "tray"}, "1"},
      {"macOS, off", System::kMacos, false, false, "1", 7, {"init_db", "tray"}, "1"},
      {"Windows, on", System::kWindows, true, false, "1", 7, {"init_db", "tray"}, "1"},
      {"Windows, never registered", System::kWindows, true, false, "", 7, {"init_db", "set_startup(true)", "tray"},
       std::nullopt},
      // Installed again after an uninstall: registered as at the first install.
      {"Windows, after an uninstall", System::kWindows, false, false, "1", 7,
       {"init_db", "set_startup(true)", "tray"}, std::nullopt, true},
      {"Windows, after an uninstall, registration fails", System::kWindows, false, true, "1", 7,
       {"init_db", "set_startup(true)", "tray"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.os = c.os;
    host.is_frozen = true;
    host.enabled = c.enabled;
    host.registration_fails = c.registration_fails;
    host.settings["startup_configured"] = c.configured;
    host.uninstalled_mark = c.uninstalled_mark;
    host.valid = !c.uninstalled_mark;  // the uninstaller removed the Run value
    EXPECT_EQ(c.status, host.launch({"--after-install"})) << c.name;
    EXPECT_EQ(c.calls, host.calls) << c.name;
    EXPECT_EQ(c.skip_startup, host.get_env("ZELOR_SKIP_STARTUP")) << c.name;
    EXPECT_FALSE(host.uninstalled_mark) << c.name;
    if (c.uninstalled_mark) {
      const bool registered = !c.registration_fails;
      EXPECT_EQ(registered ? "1" : "", host.get_setting("startup_configured")) << c.name;
      EXPECT_EQ(registered ? "1" : "", host.get_setting("open_dashboard_once")) << c.name;
      EXPECT_EQ("1", host.get_setting("monitor_enabled")) << c.name;
    }
    if (c.os == System::kMacos && c.enabled) {
      EXPECT_EQ("1", host.get_setting("open_dashboard_once")) << c.name;
    }
  }
}

TEST(LauncherDecisions, StepNamesTheFailingRole) {
  struct Failing final : Host {
    bool frozen() const override { return false; }
    std::string executable_path() const override { return "/x"; }
    void init_db() override {}
    bool startup_configured() override { return false; }
    void set_startup_configured(bool) override {}
    void set_open_dashboard_once(bool) override {}
    void set_monitoring_enabled(bool) override {}
    bool take_uninstalled_mark() override { return false; }
    bool startup_enabled() override { return false; }
    bool startup_configuration_valid() override { return false; }
    void set_startup(bool) override {}
    bool dashboard_is_ready() override { return false; }
    int run_role(Role, const std::vector<std::string>&) override { throw std::runtime_error("boom"); }
  } host;
  testing::FakeEnv env;
  std::string step;
  EXPECT_THROW(run(env, host, {"--monitor"}, step), std::runtime_error);
  EXPECT_EQ("--monitor", step);
}

// ---------------------------------------------------------------------------
// The start-up error report.

// An Env on `system` whose dialogs are cancelled, its clock at `now`.
struct ReportEnv : testing::FakeEnv {
  // Status 1 stands for a dialog that did not end normally, so these reports also show that the
  // dialog's result does not stop them.
  explicit ReportEnv(System system, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    system_value = system;
    set_wall(now);
    on_run = [](const std::vector<std::string>&) { return platform::RunResult{1, "User canceled"}; };
  }
};

// Builds the time from local parts because the log stamps are local too; the expected text then
// holds in whatever zone the test runs.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(StartupErrorReport, AppendsDatedBlocks) {
  testing::TempDir dir;
  StartupFailure failure{"std::runtime_error", "Invalid installed release metadata", "--tray"};
  ReportEnv env(System::kLinux, local_time(2026, 3, 4, 5, 6, 7));
  std::ostringstream err;
  // Neither directory exists yet, so the report has to create the whole path before it can write.
  auto data = dir / "missing" / "data";
  report_startup_error(failure, env, data, err);
  // Moves the fake clock by one second, so the second block must read 05:06:08 and the two can be
  // told apart.
  env.advance(std::chrono::seconds(1));
  report_startup_error(failure, env, data, err);
  EXPECT_EQ(
      "\n[2026-03-04T05:06:07]\nTipo: std::runtime_error\nMensagem: Invalid installed release metadata\nOnde: --tray\n"
      "\n[2026-03-04T05:06:08]\nTipo: std::runtime_error\nMensagem: Invalid installed release metadata\nOnde: --tray\n",
      testing::read_file(data / "zelor_fenwa_startup_error.log"));
  EXPECT_NE(std::string::npos, err.str().find("Invalid installed release metadata"));
  EXPECT_TRUE(env.runs().empty());
}

TEST(StartupErrorReport, DialogOnMacosOnlyAndNoStandardErrorOnWindows) {
  testing::TempDir dir;
  StartupFailure failure{"SQLite::Exception", "unable to open database file", "init_db"};

  ReportEnv mac(System::kMacos);
  std::ostringstream mac_err;
  report_startup_error(failure, mac, dir.path(), mac_err);
  // Checked with ASSERT because the lines below index into the recorded command and would read
  // past its end if no dialog had been asked for.
  ASSERT_EQ(1u, mac.runs().size());
  const auto command = mac.runs()[0];
  ASSERT_EQ(3u, command.size());
  EXPECT_EQ("osascript", command[0]);
  EXPECT_EQ("-e", command[1]);
  // The script is searched for its parts and not compared as a whole, so their order and spacing
  // may change. The path shown is the usual one under the home directory, although this report was
  // written to a temporary one.
  for (const char* part : {"\"O Zelor Fenwa não conseguiu iniciar. Um diagnóstico foi salvo em:\"",
                           "\"~/Library/Application Support/Zelor Fenwa/zelor_fenwa_startup_error.log\"",
                           "with title \"Zelor Fenwa\"", "buttons {\"OK\"}", "default button \"OK\"",
                           "with icon caution"})
    EXPECT_NE(std::string::npos, command[2].find(part)) << part;
  EXPECT_FALSE(mac_err.str().empty());

  ReportEnv windows(System::kWindows);
  std::ostringstream windows_err;
  report_startup_error(failure, windows, dir.path(), windows_err);
  EXPECT_TRUE(windows.runs().empty());
  EXPECT_EQ("", windows_err.str());
}

// The real runner finds osascript on PATH; whatever the dialog program
// answers, or when it cannot start at all, the report goes on and the log
// keeps its block.
TEST(StartupErrorReport, DialogThroughTheOsascriptProgram) {
  testing::TempDir dir;
  StartupFailure failure{"SQLite::Exception", "unable to open database file", "init_db"};
  // First takes the command from a fake runner, to be compared at the end with what a real child
  // process received.
  ReportEnv recording(System::kMacos);
  std::ostringstream ignored;
  report_startup_error(failure, recording, dir / "recorded", ignored);
  ASSERT_EQ(1u, recording.runs().size());

  class MacosEnv : public platform::EnvWrapper {
   public:
    MacosEnv() : EnvWrapper(platform::Env::real()) {}
    System system() const override { return System::kMacos; }
  } env;
  fs::path args = dir / "osascript-args";
  // The script writes each of its arguments on a line of its own and then fails with 1, as a
  // cancelled dialog does.
  testing::write_file(dir / "bin" / "osascript", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + args.string() + "'\nexit 1\n");
  fs::permissions(dir / "bin" / "osascript", fs::perms::owner_all);
  fs::create_directories(dir / "empty");
  for (const fs::path& bin : {dir / "bin", dir / "empty"}) {
    SCOPED_TRACE(bin);
    testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    // Each round gets its own data directory, so the block of the first cannot satisfy the check
    // of the second.
    fs::path data = dir.path() / bin.filename() / "data";
    std::ostringstream err;
    report_startup_error(failure, env, data, err);
    EXPECT_NE(std::string::npos, testing::read_file(data / "zelor_fenwa_startup_error.log").find("Onde: init_db"));
    EXPECT_NE(std::string::npos, err.str().find("init_db"));
  }
  // The shell's "$@" leaves out the program name, so the file starts at "-e". An equal script
  // shows that quotes and accents passed through the process call unchanged.
  EXPECT_EQ("-e\n" + recording.runs()[0][2] + "\n", testing::read_file(args));
}

// ---------------------------------------------------------------------------
// The dashboard probe, over real loopback HTTP.

// A loopback port that nothing listens on, or, with `listen`, one that
// accepts connections (into its backlog) and never answers.
class LoopbackSocket {
 public:
  // Port 0 lets the system pick a free port, which local_port then reads back.
  explicit LoopbackSocket(bool listen) : socket_(platform::listen_loopback(0, 8)) {
    if (socket_ == platform::kNoSocket) throw std::runtime_error("bind");
    port_ = platform::local_port(socket_);
    if (!listen) {
      platform::close_socket(socket_);
      // Marks the handle as gone. Otherwise the destructor would close the same number again,
      // which might by then belong to another socket.
      socket_ = platform::kNoSocket;
    }
  }
  ~LoopbackSocket() { platform::close_socket(socket_); }
  // A copy would share the handle, and both destructors would close it.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  std::string port() const { return std::to_string(port_); }

 private:
  platform::SocketHandle socket_;
  int port_ = 0;
};

// A real HTTP server on its own thread. Once the constructor returns it is accepting requests and
// port() is valid.
class StatusServer {
 public:
  // With `failures_first`, that many /status requests get 503 before
  // `status` (a dashboard that comes up after the launcher's probe).
  explicit StatusServer(int status, int failures_first = 0) : failures_left_(failures_first) {
    server_.Get("/status", [this, status](const httplib::Request&, httplib::Response& response) {
      // The decrement yields the old value: with failures_first at 1 the first request sees 1 and
      // gets 503, the second sees 0 and gets status. The counter goes on below zero, which changes
      // nothing.
      response.status = failures_left_-- > 0 ? 503 : status;
      response.set_content(R"({"running": true})", "application/json");
    });
    // Binding happens here and not on the thread, so the port is known before the constructor
    // ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Connections wait in the backlog meanwhile; stop() needs a running loop.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StatusServer() {
    // stop makes listen_after_bind return, which lets the join finish. Destroying a thread that is
    // still joinable would end the whole test program.
    server_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  httplib::Server server_;
  // Atomic because httplib runs handlers on its worker threads, so two requests may count down at
  // once.
  std::atomic<int> failures_left_;
  int port_ = 0;
  std::thread thread_;
};

TEST(DashboardProbe, ReadyOnlyWhenStatusAnswersSuccessfully) {
  StatusServer ok(200);
  StatusServer failing(500);
  LoopbackSocket closed(false);
  EXPECT_TRUE(dashboard_is_ready(ok.port()));
  EXPECT_FALSE(dashboard_is_ready(failing.port()));
  EXPECT_FALSE(dashboard_is_ready(closed.port()));
  // None of these is a whole port number from 1 to 65535: they are empty, have stray characters or
  // a leading blank, are out of range by one at either end, or overflow.
  for (const char* text : {"", "abc", "80a", "0", "65536", "99999999999", " 80"})
    EXPECT_FALSE(dashboard_is_ready(std::string(text))) << text;
  // Without a port the URL uses 8765. A given port is inserted as it is, so dashboard_url does not
  // reject "abc"; the probe does.
  EXPECT_EQ("http://127.0.0.1:8765/", platform::dashboard_url(std::nullopt));
  EXPECT_EQ("http://127.0.0.1:abc/", platform::dashboard_url("abc"));
}

TEST(DashboardProbe, GivesUpAfterTwoSeconds) {
  LoopbackSocket silent(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(dashboard_is_ready(silent.port()));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the probe really waited for an answer and was not refused at once;
  // the upper one leaves a second for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// ---------------------------------------------------------------------------
// The real binary.

class LauncherBinary : public ::testing::Test {
 protected:
  LauncherBinary() {
    // The port is a closed one by default, so a launched program finds no dashboard unless the
    // test puts the port of a StatusServer here.
    env_ = {
        {"ZELOR_DATA_DIR", (dir_ / "data").string()},
        {"ZELOR_PORT", closed_.port()},
        {"ZELOR_DB_PATH", std::nullopt},
        {"ZELOR_SKIP_STARTUP", std::nullopt},
        {"ZELOR_OPEN_ON_START", std::nullopt},
        // No display: the tray runs without its icon and ends on its own.
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", (dir_ / "home").string()},
    };
    // No test ever starts a real browser.
    browser_ = std::make_unique<testing::BrowserRecorder>(dir_.path(), env_);
  }

  // Reads env_ at each call, so a test steers the next launch by changing env_ first.
  testing::ProcessResult launch(const std::vector<std::string>& args, const std::string& binary = testing::binary_path()) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, {.env = env_});
  }

  // A packaged build: the binary in <root>/bin beside share/zelor-fenwa,
  // which holds `release` as release.json (no such file when absent).
  std::string install_at(const fs::path& root, const std::optional<std::string>& release) {
    fs::create_directories(root / "bin");
    // Keeps the extension of the real binary, which Windows needs to run it.
    auto binary = root / "bin" / ("zelor-fenwa" + platform::utf8_path(testing::binary_path()).extension().string());
    std::error_code linked;
    // A hard link saves copying the binary for every test. It fails across file systems, for one,
    // and then the error code selects the plain copy.
    fs::create_hard_link(testing::binary_path(), binary, linked);
    if (linked) fs::copy_file(testing::binary_path(), binary);
    fs::create_directories(root / "share" / "zelor-fenwa");
    if (release) testing::write_file(root / "share" / "zelor-fenwa" / "release.json", *release);
    return platform::path_utf8(fs::absolute(binary));
  }

  // Distinguishes a missing row, nullopt, from a row holding "". The tests rely on this: nullopt
  // means that registration was never tried, "" that it was rolled back. The database must exist
  // already, since it is opened read-only.
  std::optional<std::string> setting(const std::string& key) {
    SQLite::Database db((dir_ / "data" / "monitor_bug.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT value FROM settings WHERE key = ?");
    query.bind(1, key);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
  }

  std::string startup_log() { return testing::read_file(dir_ / "data" / "zelor_fenwa_startup_error.log"); }

  static constexpr const char* kGoodRelease = R"({"version": "3.1.4", "channel": "stable"})";

  // What the launched programs opened in the browser; a browser started by
  // the shell on Windows writes after the program may have ended.
  std::string opened() { return testing::read_file(browser_->file()); }
  bool opened_eventually(const std::string& expected) {
    return testing::eventually([&] { return opened() == expected; });
  }

  // Declared before the members that use its path, so it is created before them and destroyed
  // after them.
  testing::TempDir dir_;
  LoopbackSocket closed_{false};
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<testing::BrowserRecorder> browser_;
};

TEST_F(LauncherBinary, RunsTheChosenRole) {
  // What is left after the role flag reaches the monitor, which refuses it.
  auto monitor = launch({"--monitor", "--tray"});
  EXPECT_EQ(2, monitor.exit_status);
  EXPECT_NE(std::string::npos, monitor.err.find("--tray")) << monitor.err;
  // A refused argument is the monitor's own exit with 2, not a start-up failure, so no report may
  // be written.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "zelor_fenwa_startup_error.log"));
  EXPECT_EQ("", opened());

  // The tray without a display opens the answering dashboard and ends;
  // --open-dashboard makes it open it once more.
  StatusServer dashboard(200);
  env_["ZELOR_PORT"] = dashboard.port();
  // The recorder's file holds one URL per line, hence the newline; two openings read as the same
  // line twice.
  std::string url = "http://127.0.0.1:" + dashboard.port() + "/\n";
  auto result = launch({"--open-dashboard", "--tray"});
  EXPECT_EQ(0, result.exit_status) << result.err;
  EXPECT_TRUE(opened_eventually(url + url)) << opened();

  // The dashboard role stops at a port that is not a number.
  env_["ZELOR_PORT"] = "abc";
  result = launch({"--dashboard", "--monitor"});
  EXPECT_EQ(1, result.exit_status);
  EXPECT_NE(std::string::npos, startup_log().find("ZELOR_PORT")) << startup_log();
}

TEST_F(LauncherBinary, PlainStartWithARunningDashboardOpensTheBrowser) {
  StatusServer dashboard(200);
  env_["ZELOR_PORT"] = dashboard.port();
  auto binary = install_at(dir_ / "app", kGoodRelease);
  auto result = launch({}, binary);
  EXPECT_EQ(0, result.exit_status) << result.err;
  EXPECT_TRUE(opened_eventually("http://127.0.0.1:" + dashboard.port() + "/\n")) << opened();
  // No rows at all, though this is a packaged first start: an answering dashboard ends the start
  // before registration is considered.
  for (const char* key : {"startup_configured", "open_dashboard_once", "monitor_enabled"})
    EXPECT_EQ(std::nullopt, setting(key)) << key;
}

TEST_F(LauncherBinary, DataDirectory) {
  auto result = launch({"--monitor"});
  ASSERT_TRUE(fs::is_directory(dir_ / "data"));
  // Windows keeps no such mode: the directory's place under the profile guards it.
  if (platform::current_system() != platform::System::kWindows) {
    // Masked with perms::all so that only the nine read, write and execute bits are compared.
    EXPECT_EQ(fs::perms::owner_all, fs::status(dir_ / "data").permissions() & fs::perms::all);
  }
  EXPECT_TRUE(fs::exists(dir_ / "data" / "monitor_bug.db"));

  // Set but empty: the working directory.
  fs::create_directories(dir_ / "cwd");
  // Replaces the fixture's directory with an empty string, which is not the same as leaving the
  // variable out.
  env_["ZELOR_DATA_DIR"] = "";
  result = testing::run_process({testing::binary_path(), "--monitor"}, {.env = env_, .cwd = dir_ / "cwd"});
  EXPECT_TRUE(fs::exists(dir_ / "cwd" / "monitor_bug.db")) << result.err;
}

TEST_F(LauncherBinary, FailureAppendsADatedBlockAndExitsWithOne) {
  // A plain file where the database's directory should be makes init_db fail on every system. The
  // log is not affected, as it goes to the data directory.
  testing::write_file(dir_ / "plain-file", "");
  env_["ZELOR_DB_PATH"] = platform::path_utf8(dir_ / "plain-file" / "monitor_bug.db");
  for (int run = 1; run <= 2; ++run) {
    auto result = launch({"--dashboard"});
    EXPECT_EQ(1, result.exit_status);
    // On Windows the dated block is the whole report.
    if (platform::current_system() == System::kWindows) EXPECT_EQ("", result.err);
    else EXPECT_NE(std::string::npos, result.err.find("init_db")) << result.err;
  }
  auto log = startup_log();
  EXPECT_TRUE(log.starts_with("\n[")) << log;
  size_t blocks = 0;
  // at stands on the newline before a bracket; searching on from at + 1 finds the next block and
  // not the same one again.
  for (size_t at = log.find("\n["); at != std::string::npos; at = log.find("\n[", at + 1)) {
    ++blocks;
    // [YYYY-MM-DDTHH:MM:SS]
    ASSERT_GE(log.size(), at + 22);
    // 21 characters are the bracket, 19 of date and time, and the closing bracket. The date fills
    // 1 to 10, so 'T' is at 11 and ']' at 20.
    std::string stamp = log.substr(at + 1, 21);
    EXPECT_EQ('T', stamp[11]) << stamp;
    EXPECT_EQ(']', stamp[20]) << stamp;
  }
  EXPECT_EQ(2u, blocks);
  EXPECT_NE(std::string::npos, log.find("Onde: init_db"));
}

TEST_F(LauncherBinary, PackagedPlainStartOnLinuxRollsBackAndRunsTheTray) {
  auto binary = install_at(dir_ / "app", kGoodRelease);
  // The one 503 goes to the launcher's probe, so it does not just open the browser and end. Later
  // requests get 200, so the tray finds a dashboard.
  StatusServer dashboard(200, 1);
  env_["ZELOR_PORT"] = dashboard.port();
  auto result = launch({}, binary);
  EXPECT_EQ(0, result.exit_status) << result.err;
  EXPECT_NE("", opened());
  // Empty and not nullopt: the rows exist, which shows that registration was tried and then rolled
  // back.
  EXPECT_EQ("", setting("startup_configured"));
  EXPECT_EQ("", setting("open_dashboard_once"));
  EXPECT_EQ("1", setting("monitor_enabled"));
}

// The bundle that the macOS build ships, assembled by its own tool around
// this binary: it runs as a packaged build, its resources and release file
// read from Contents/Resources.
TEST_F(LauncherBinary, TheAssembledBundleRunsAsAPackagedBuild) {
  testing::write_file(dir_ / "release.json", kGoodRelease);
  auto tool = testing::run_process({ZELOR_BUNDLE_TOOL, (dir_ / "dist").string(), testing::binary_path(),
                                    (dir_ / "release.json").string(), ZELOR_FAKE_TDJSON,
                                    (fs::path(ZELOR_SOURCE_DIR) / "resources").string()});
  ASSERT_EQ(0, tool.exit_status) << tool.err;
  fs::path bundle = dir_ / "dist" / "Zelor Fenwa.app";
  std::string binary = (bundle / "Contents" / "MacOS" / std::string(system::BUNDLE_EXECUTABLE)).string();

  StatusServer dashboard(200, 1);
  env_["ZELOR_PORT"] = dashboard.port();
  auto result = launch({}, binary);
  EXPECT_EQ(0, result.exit_status) << result.err;
  // The first-run registration of a packaged build ran, and failed here.
  EXPECT_EQ("", setting("startup_configured"));
  EXPECT_EQ("1", setting("monitor_enabled"));

  testing::write_file(bundle / "Contents" / "Resources" / "release.json", R"({"version": "3.1", "channel": "stable"})");
  result = launch({"--tray"}, binary);
  EXPECT_EQ(1, result.exit_status);
  EXPECT_NE(std::string::npos, startup_log().find("Invalid installed release metadata")) << startup_log();
}

// A copy started from a disk image (macOS) or told to skip it registers no
// start at login. Windows has no disk image to run from: there the copy
// registers its tray in the Run value and becomes the tray at once.
TEST_F(LauncherBinary, PackagedPlainStartThatNeverRegisters) {
  const bool windows = platform::current_system() == System::kWindows;
  testing::StartAtLoginRegistration registration;
  auto from_volume = install_at(dir_ / "Volumes" / "Zelor Fenwa", kGoodRelease);
  auto installed = install_at(dir_ / "app", kGoodRelease);
  struct Case {
    std::string binary;
    std::optional<std::string> skip;
    bool registers;
  };
  // The order matters, as both cases share one data directory: the first expects no rows at all,
  // and on Windows the second writes them.
  const Case cases[] = {
      {installed, "1", false},
      {from_volume, std::nullopt, windows},
  };
  for (const auto& [binary, skip, registers] : cases) {
    env_["ZELOR_SKIP_STARTUP"] = skip;
    StatusServer dashboard(200, 1);
    env_["ZELOR_PORT"] = dashboard.port();
    auto result = launch({}, binary);
    EXPECT_EQ(0, result.exit_status) << binary << result.err;
    const auto on = registers ? std::optional<std::string>("1") : std::nullopt;
    EXPECT_EQ(on, setting("startup_configured")) << binary;
    EXPECT_EQ(on, setting("monitor_enabled")) << binary;
    // The registered command quotes the path and the flag separately, so a path with a blank, such
    // as the one under "Zelor Fenwa", stays one argument.
    EXPECT_EQ(registers ? std::optional("\"" + binary + "\" \"--tray\"") : std::nullopt, registration.command())
        << binary;
  }
}

// --version and --help print and start nothing (no database, no browser,
// no tray); beside a role flag they are the role's.
TEST_F(LauncherBinary, VersionAndHelpPrintAndStartNothing) {
  auto binary = install_at(dir_ / "app", kGoodRelease);
  auto version = launch({"--version"}, binary);
  EXPECT_EQ(0, version.exit_status) << version.err;
  EXPECT_EQ("Zelor Fenwa 3.1.4 (stable)\n", version.out);
  EXPECT_EQ("Zelor Fenwa 2.6.0 (stable)\n", launch({"--version"}).out);
  auto help = launch({"--version", "--help"});
  EXPECT_EQ(0, help.exit_status);
  EXPECT_EQ(0u, help.out.find("Uso: zelor-fenwa ")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("  --dashboard       o painel")) << help.out;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "monitor_bug.db"));
  EXPECT_EQ("", opened());

  auto monitor_help = launch({"--monitor", "--help"});
  EXPECT_NE(std::string::npos, monitor_help.out.find("--listar-grupos")) << monitor_help.out;
  EXPECT_EQ(std::string::npos, monitor_help.out.find("Uso: zelor-fenwa ")) << monitor_help.out;
}

TEST_F(LauncherBinary, InvalidReleaseFileStopsTheRolesThatShowIt) {
  const std::optional<std::string> bad_releases[] = {
      std::nullopt,
      R"({"version": "3.1.4", "channel": "beta"})",
      R"({"version": "3.1", "channel": "stable"})",
      R"({"version": "v3.1.4", "channel": "stable"})",
  };
  for (const auto& release : bad_releases) {
    // A new root for each release: in a reused one, the file of an earlier case would remain.
    testing::TempDir root;
    auto binary = install_at(root.path(), release);
    for (const char* role : {"--dashboard", "--tray"}) {
      SCOPED_TRACE(release.value_or("(no release file)") + " " + role);
      // The log is appended to, so a message left by the previous role would satisfy the check
      // below.
      fs::remove(dir_ / "data" / "zelor_fenwa_startup_error.log");
      auto result = launch({role}, binary);
      EXPECT_EQ(1, result.exit_status);
      EXPECT_NE(std::string::npos, startup_log().find("Invalid installed release metadata"));
    }
  }

  // The counterpart to the refused files: the channel "test" and a field beyond version and
  // channel are accepted.
  auto binary = install_at(dir_ / "app", R"({"version": "3.1.4", "channel": "test", "build": "nightly"})");
  fs::remove(dir_ / "data" / "zelor_fenwa_startup_error.log");
  StatusServer dashboard(200);
  env_["ZELOR_PORT"] = dashboard.port();
  auto result = launch({"--tray"}, binary);
  EXPECT_EQ(0, result.exit_status) << result.err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "zelor_fenwa_startup_error.log"));
}

}  // namespace
}  // namespace zf::launcher
