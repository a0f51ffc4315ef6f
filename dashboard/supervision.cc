#include "dashboard/supervision.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "alerts/https_trust.h"
#include "dashboard/test_hooks.h"
#include "platform/paths.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_session.h"

namespace zf::dashboard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBotApiHost = "api.telegram.org";
constexpr const char* kNoAccountError = "Conecte sua conta do Telegram antes de iniciar o monitor.";

// A started child shared by request threads and the watchdog. Reaping
// (poll) and signalling go through one small lock, never held while waiting.
class OwnChild {
 public:
  explicit OwnChild(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}

  bool ended() {
    std::lock_guard lock(mutex_);
    if (!exit_) exit_ = child_->poll();
    return exit_.has_value();
  }
  void terminate() {
    std::lock_guard lock(mutex_);
    if (!exit_) child_->terminate();
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (!exit_) child_->kill();
  }
  int pid() const { return child_->pid(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::Child> child_;
  std::optional<int> exit_;
};

// The handles themselves are swapped under this lock; the operations above
// work on copies so that a 5-second stop never blocks a status request.
std::mutex handles_mutex;
std::shared_ptr<OwnChild> monitor_process;
std::shared_ptr<OwnChild> sleep_guard_process;

// Starts in this process run one at a time: two overlapping starts would
// both spawn, and the child whose handle is replaced would never be reaped;
// once it died, its zombie would pass for a running monitor through the PID
// file. Only the start is serialised: it never waits for a process to end.
std::mutex start_mutex;

std::shared_ptr<OwnChild> current(std::shared_ptr<OwnChild>& slot) {
  std::lock_guard lock(handles_mutex);
  return slot;
}

void replace(std::shared_ptr<OwnChild>& slot, std::shared_ptr<OwnChild> value) {
  std::lock_guard lock(handles_mutex);
  slot = std::move(value);
}

// Reaps a killed child in the background so that it leaves no zombie.
void reap_later(std::shared_ptr<OwnChild> child) {
  std::thread([child] {
    for (int i = 0; i < 1000 && !child->ended(); ++i) std::this_thread::sleep_for(10ms);
  }).detach();
}

// The PID file's process id; absent when missing or not a positive decimal
// number (zero or a negative id would address whole process groups).
std::optional<int> read_pid_file(bool* present = nullptr) {
  std::ifstream in(pid_file());
  if (present) *present = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  std::string digits = text.substr(begin, end - begin + 1);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int pid = std::stoi(digits);
  if (pid <= 0) return std::nullopt;
  return pid;
}

void remove_pid_file() {
  std::error_code ignored;
  fs::remove(pid_file(), ignored);
}

bool monitoring_enabled() { return storage::get_setting("monitor_enabled", "1") == "1"; }

}  // namespace

bool DEMO_MODE() {
  static const bool demo = platform::get_env("ZELOR_DEMO_MODE").value_or("") == "1";
  return demo;
}

fs::path pid_file() { return app_paths::data_dir() / ".monitor_bug.pid"; }

bool monitor_running() {
  if (DEMO_MODE()) return !storage::get_setting("telegram_user_id").empty() && monitoring_enabled();
  if (auto own = current(monitor_process); own && !own->ended()) return true;
  bool present = false;
  auto pid = read_pid_file(&present);
  if (pid && platform::process_exists(*pid)) return true;
  // Polled often: a file that is not there needs no removal.
  if (present) remove_pid_file();
  return false;
}

void start_monitor() {
  if (DEMO_MODE()) return;
  std::lock_guard serial(start_mutex);
  if (monitor_running()) return;
  if (storage::get_setting("telegram_user_id").empty()) {
    storage::set_setting("monitor_last_error", kNoAccountError);
    return;
  }
  const fs::path& dir = app_paths::data_dir();
  platform::SpawnOptions options{dir, dir / "zelor_fenwa.log", dir / "zelor_fenwa_error.log"};
  // Created here so that a file that cannot be opened fails this call.
  for (const fs::path& log : {options.stdout_path, options.stderr_path}) {
    std::ofstream touch(log, std::ios::app | std::ios::binary);
    if (!touch) throw std::runtime_error("cannot open " + log.filename().string());
  }
  auto command = test_hooks::monitor_command().value_or(app_paths::app_command("monitor"));
  auto child = std::make_shared<OwnChild>(platform::spawn(command, options));
  int monitor_pid = child->pid();
  replace(monitor_process, child);

  if (platform::current_system() == platform::System::kMacos) {
    // The guard of a monitor that ended by itself has ended too; reaped here
    // before its handle goes.
    if (auto previous = current(sleep_guard_process); previous && !previous->ended()) reap_later(previous);
    platform::SpawnOptions quiet{{}, "/dev/null", "/dev/null"};
    replace(sleep_guard_process,
            std::make_shared<OwnChild>(platform::spawn(
                {"/usr/bin/caffeinate", "-i", "-w", std::to_string(monitor_pid)}, quiet)));
  }
}

void stop_monitor() {
  if (DEMO_MODE()) return;
  if (auto own = current(monitor_process); own && !own->ended()) {
    own->terminate();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!own->ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!own->ended()) {
      own->kill();
      reap_later(own);
    }
    {
      std::lock_guard lock(handles_mutex);
      if (monitor_process == own) monitor_process.reset();
    }
    if (auto guard = current(sleep_guard_process)) {
      if (!guard->ended()) {
        guard->terminate();
        reap_later(guard);
      }
      replace(sleep_guard_process, nullptr);
    }
    return;
  }

  auto pid = read_pid_file();
  if (!pid || !platform::terminate_process(*pid)) {
    remove_pid_file();
    return;
  }
  for (int check = 0; check < 50; ++check) {
    if (!platform::process_exists(*pid)) break;
    std::this_thread::sleep_for(100ms);
  }
  remove_pid_file();
}

bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds timeout) {
  telegram_tls::curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  // Plain http on the port with CONNECT_ONLY: the TCP connection and nothing
  // more, never through a proxy.
  std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool internet_available() {
  if (auto target = test_hooks::probe_target()) return tcp_connect_probe(target->first, target->second, 3s);
  return tcp_connect_probe(kBotApiHost, 443, 3s);
}

bool login_in_progress() {
  try {
    return telegram::session_in_use(telegram::session_dir());
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace zf::dashboard
