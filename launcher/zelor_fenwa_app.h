// The executable's entry: brings the database up to date, picks the role
// from the command line and runs it in this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/platform.h"

namespace zf::launcher {

// Returns the process's exit status. A failure escaping any step or role is
// written to the start-up error log and gives status 1.
int main(int argc, char** argv);

enum class Role { kDashboard, kMonitor, kTray };

// What the launcher's decisions ask of the outside world beyond the Env: the
// real one talks to the store, the start-at-login service and the role entry
// points; tests pass a recording fake.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool frozen() const = 0;
  virtual std::string executable_path() const = 0;
  virtual void init_db() = 0;
  // The notes the launcher keeps in the store for the tray and the next start.
  virtual bool startup_configured() = 0;
  virtual void set_startup_configured(bool configured) = 0;
  virtual void set_open_dashboard_once(bool open) = 0;
  virtual void set_monitoring_enabled(bool enabled) = 0;
  // Whether the uninstaller left its mark (an uninstall that kept the
  // data); the mark is gone afterwards.
  virtual bool take_uninstalled_mark() = 0;
  virtual bool startup_enabled() = 0;
  virtual bool startup_configuration_valid() = 0;
  virtual void set_startup(bool enabled) = 0;
  virtual bool dashboard_is_ready() = 0;
  // Runs `role` with the arguments left after the launcher's own.
  virtual int run_role(Role role, const std::vector<std::string>& args) = 0;
};

// The launcher's algorithm over `args` (without the program name): the
// system, the variables and the browser are `env`'s. Returns the exit
// status; failures escape. `step` always names what runs at the moment, for
// the report of a failure.
int run(platform::Env& env, Host& host, std::vector<std::string> args, std::string& step);

// What --help or --version (in that order, anywhere among `args` without
// a role flag) print; nothing else runs then. --version names the release
// identity.
std::optional<std::string> info_text(const std::vector<std::string>& args);

// GET /status of the local dashboard, bounded by two seconds in all; every
// failure, an error status or a port text that is no TCP port means false.
bool dashboard_is_ready(const std::optional<std::string>& port);

struct StartupFailure {
  std::string kind;     // the error's type
  std::string message;
  std::string where;    // the step or role that was running
};

// The block appended to the start-up error log: a line break, the local
// time as "[YYYY-MM-DDTHH:MM:SS]", then the description.
std::string startup_error_block(const StartupFailure& failure, std::chrono::system_clock::time_point now);

// Appends the block, dated by `env`'s clock, to
// "zelor_fenwa_startup_error.log" in `data_dir` (created when missing),
// describes the failure on `err` (except on Windows) and on macOS shows the
// dialog through `env`, waiting for it to close. Never throws.
void report_startup_error(const StartupFailure& failure, platform::Env& env,
                          const std::optional<std::filesystem::path>& data_dir, std::ostream& err);

}  // namespace zf::launcher
