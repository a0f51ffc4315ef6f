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

#include "platform/platform.h"

namespace zf::launcher {

// Returns the process's exit status. A failure escaping any step or role is
// written to the start-up error log and gives status 1.
int main(int argc, char** argv);

enum class Role { kDashboard, kMonitor, kTray };

// Everything the launcher's decisions ask of the outside world: the real one
// talks to the store, the start-at-login service and the role entry points;
// tests pass a recording fake.
class Host {
 public:
  virtual ~Host() = default;
  virtual platform::System system() const = 0;
  virtual bool frozen() const = 0;
  virtual std::string executable_path() const = 0;
  virtual std::optional<std::string> get_env(const std::string& name) = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  virtual void init_db() = 0;
  virtual std::string get_setting(std::string_view key) = 0;
  virtual void set_setting(std::string_view key, std::string_view value) = 0;
  virtual bool startup_enabled() = 0;
  virtual bool startup_configuration_valid() = 0;
  virtual void set_startup(bool enabled) = 0;
  virtual bool dashboard_is_ready() = 0;
  virtual bool open_url(const std::string& url) = 0;
  // Runs `role` with the arguments left after the launcher's own.
  virtual int run_role(Role role, const std::vector<std::string>& args) = 0;
};

// The launcher's algorithm over `args` (without the program name). Returns
// the exit status; failures escape. `step` always names what runs at the
// moment, for the report of a failure.
int run(Host& host, std::vector<std::string> args, std::string& step);

// "http://127.0.0.1:" + port (default "8765") + "/"; the port text unchecked.
std::string dashboard_url(const std::optional<std::string>& port);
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

// Appends the block to "zelor_fenwa_startup_error.log" in `data_dir`
// (created when missing), describes the failure on `err` (except on Windows)
// and on macOS shows the dialog through `runner`, waiting for it to close.
// Never throws.
void report_startup_error(const StartupFailure& failure, platform::System system,
                          const std::optional<std::filesystem::path>& data_dir, platform::ProcessRunner& runner,
                          std::chrono::system_clock::time_point now, std::ostream& err);

}  // namespace zf::launcher
