// The dashboard's hold on the monitor process. A monitor it started itself is
// a child it can wait for; one left by an earlier dashboard is known only by
// its PID file and is signalled and polled instead. Stopping asks first, so
// the monitor can end its session in order, and kills after five seconds, so
// one that does not listen cannot keep the session. All waiting, starting
// and signalling goes through the runtime seam.
#include "monitor/supervisor.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/text.h"
#include "storage/settings_store.h"
#include "telegram/telegram_client.h"
#include "platform/path_text.h"

namespace zf::monitor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoAccountError = "Conecte sua conta do Telegram antes de iniciar o monitor.";

// The PID file's process id; absent when missing or not a positive decimal
// number of at most nine digits (zero or a negative id would address whole
// process groups).
std::optional<int> read_pid_file(const fs::path& path, bool* present = nullptr) {
  std::ifstream in(path);
  if (present) *present = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pid = platform::parse_whole_number(text);
  if (!pid || *pid <= 0 || *pid > 999'999'999) return std::nullopt;
  return static_cast<int>(*pid);
}

void remove_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// A started child shared by request threads and the watchdog. Reaping
// (poll) and signalling go through one small lock, never held while waiting.
class Supervisor::OwnChild {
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

fs::path pid_file(const fs::path& data_dir) { return data_dir / ".monitor_bug.pid"; }

bool login_in_progress(const fs::path& session_dir) {
  try {
    return telegram::session_in_use(session_dir);
  } catch (const std::system_error&) {
    return false;
  }
}

Supervisor::Supervisor(platform::Env& env, Options options) : env_(env), options_(std::move(options)) {}

Supervisor::~Supervisor() {
  closing_.set();
  std::lock_guard lock(reapers_mutex_);
  for (Reaper& reaper : reapers_) reaper.thread.join();
}

std::shared_ptr<Supervisor::OwnChild> Supervisor::current(std::shared_ptr<OwnChild>& slot) {
  std::lock_guard lock(handles_mutex_);
  return slot;
}

void Supervisor::replace(std::shared_ptr<OwnChild>& slot, std::shared_ptr<OwnChild> value) {
  std::lock_guard lock(handles_mutex_);
  slot = std::move(value);
}

// Reaps a killed child in the background (for up to 10 s) so that it leaves
// no zombie; reapers that finished are joined when the next one starts.
void Supervisor::reap_later(std::shared_ptr<OwnChild> child) {
  std::lock_guard lock(reapers_mutex_);
  std::erase_if(reapers_, [](Reaper& reaper) {
    if (!reaper.done->is_set()) return false;
    reaper.thread.join();
    return true;
  });
  auto done = std::make_shared<platform::StopFlag>();
  std::thread thread([this, child, done] {
    for (int i = 0; i < 1000 && !child->ended(); ++i) {
      if (env_.wait(closing_, 10ms)) break;
    }
    done->set();
  });
  reapers_.push_back({std::move(thread), done});
}

bool Supervisor::running() {
  if (auto own = current(monitor_process_); own && !own->ended()) return true;
  bool present = false;
  auto pid = read_pid_file(pid_file(options_.data_dir), &present);
  if (pid && env_.process_exists(*pid)) return true;
  // Polled often: a file that is not there needs no removal.
  if (present) remove_file(pid_file(options_.data_dir));
  return false;
}

void Supervisor::start() {
  std::lock_guard serial(start_mutex_);
  if (running()) return;
  if (storage::account_user_id().empty()) {
    storage::set_monitor_error(kNoAccountError);
    return;
  }
  const fs::path& dir = options_.data_dir;
  platform::SpawnOptions spawn_options{dir, dir / "zelor_fenwa.log", dir / "zelor_fenwa_error.log"};
  // Created here so that a file that cannot be opened fails this call.
  for (const fs::path& log : {spawn_options.stdout_path, spawn_options.stderr_path}) {
    std::ofstream touch(log, std::ios::app | std::ios::binary);
    if (!touch) throw std::runtime_error("cannot open " + platform::path_utf8(log.filename()));
  }
  auto child = std::make_shared<OwnChild>(env_.spawn(options_.command, spawn_options));
  int monitor_pid = child->pid();
  replace(monitor_process_, child);

  if (env_.system() == platform::System::kMacos) {
    // The guard of a monitor that ended by itself has ended too; reaped here
    // before its handle goes.
    if (auto previous = current(sleep_guard_process_); previous && !previous->ended()) reap_later(previous);
    platform::SpawnOptions quiet{{}, "/dev/null", "/dev/null"};
    replace(sleep_guard_process_,
            std::make_shared<OwnChild>(
                env_.spawn({"/usr/bin/caffeinate", "-i", "-w", std::to_string(monitor_pid)}, quiet)));
  }
}

void Supervisor::stop() {
  if (auto own = current(monitor_process_); own && !own->ended()) {
    own->terminate();
    auto deadline = env_.steady_now() + 5s;
    while (!own->ended() && env_.steady_now() < deadline) env_.sleep_for(20ms);
    if (!own->ended()) {
      own->kill();
      reap_later(own);
    }
    {
      std::lock_guard lock(handles_mutex_);
      if (monitor_process_ == own) monitor_process_.reset();
    }
    if (auto guard = current(sleep_guard_process_)) {
      if (!guard->ended()) {
        guard->terminate();
        reap_later(guard);
      }
      replace(sleep_guard_process_, nullptr);
    }
    return;
  }

  const fs::path file = pid_file(options_.data_dir);
  auto pid = read_pid_file(file);
  if (!pid || !env_.terminate_process(*pid)) {
    remove_file(file);
    return;
  }
  for (int check = 0; check < 50; ++check) {
    if (!env_.process_exists(*pid)) break;
    env_.sleep_for(100ms);
  }
  remove_file(file);
}

}  // namespace zf::monitor
