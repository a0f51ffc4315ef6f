// The monitor role's outer shell: one monitor per data directory (a file
// lock, emptied only once held), its PID file for the dashboard, the
// arguments, the error the dashboard shows while the account is not (or no
// longer) connected, and the orderly end on a stop request (SIGTERM, or the
// stop event on Windows), which leaves through the same clean-up as a normal
// end. The session itself is monitor_session.cc.
#include "monitor/monitor.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>

#include "monitor/monitor_config.h"
#include "monitor/monitor_error.h"
#include "monitor/monitor_session.h"
#include "storage/settings_store.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_errors.h"
#include "telegram/telegram_session.h"

namespace zf::monitor {

namespace fs = std::filesystem;

namespace {

constexpr char kDisconnected[] = "Telegram desconectado. Conecte a conta novamente.";

// Deletes the PID file however main ends.
class PidFile {
 public:
  explicit PidFile(fs::path path) : path_(std::move(path)) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << platform::current_pid();
    file.close();
    if (!file) throw std::runtime_error("cannot write " + platform::path_utf8(path_));
  }
  ~PidFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
};

void list_groups(telegram::Client& client) {
  std::cout << "\nGrupos, canais e conversas encontrados:\n\n";
  std::set<std::int64_t> printed;
  for (telegram::ChatList list : {telegram::ChatList::kMain, telegram::ChatList::kArchive}) {
    for (const auto& dialog : client.dialogs(list)) {
      if (dialog.is_user() || !printed.insert(dialog.id).second) continue;
      std::cout << dialog.id << "\t[" << (dialog.is_group() ? "grupo" : "canal")
                << (list == telegram::ChatList::kArchive ? " (arquivado)" : "") << "]\t" << dialog.title << "\n";
    }
  }
  std::cout << "\nCopie o número da conversa desejada para TARGET_CHAT_ID no arquivo .env.\n";
  std::cout.flush();
}

bool session_lost(const telegram::TelegramError& error) {
  return error.kind() == telegram::ErrorKind::kSessionRevoked ||
         error.kind() == telegram::ErrorKind::kAuthKeyUnregistered;
}

int run(platform::Env& env, const std::vector<std::string>& args) {
  const fs::path& data = platform::data_dir();
  auto lock = env.try_lock(data / ".monitor_bug.lock");
  if (!lock) throw MonitorStop("O Monitor de BUG já está em execução.");
  // Emptied only once held, so a refused newcomer never touches the file.
  std::error_code ignored;
  fs::resize_file(data / ".monitor_bug.lock", 0, ignored);
  // Ready before the PID file names this process to anyone who would ask
  // it to stop.
  StopRequest stop_request;
  platform::StopRequestHandler on_stop([&stop_request] { stop_request.request(); });
  PidFile pid_file(data / ".monitor_bug.pid");
  // A killed monitor's error is not this one's.
  monitor::reset();
  struct ErrorNotice {
    ~ErrorNotice() { monitor::remove(); }
  } error_notice;
  storage::record_heartbeat(std::nullopt);

  CLI::App app("Monitor de BUG para grupos do Telegram");
  bool list_only = false;
  app.add_flag("--listar-grupos", list_only, "lista os grupos acessíveis pela sua conta");
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << error.what() << "\n";
    return 2;
  }

  Config config = load_config(env);
  telegram::ClientOptions options = telegram::session_options(env, config.api_id, config.api_hash);
  telegram::configure_tdlib_log(env, options.session_dir / "tdlib.log");
  telegram::Client client(env, options);
  client.connect();
  if (stop_request.requested()) {
    client.disconnect();
    return 0;
  }
  if (!client.is_authorized()) {
    storage::set_monitor_error(kDisconnected);
    client.disconnect();
    return 0;
  }
  storage::set_monitor_error("");
  try {
    if (list_only) list_groups(client);
    else run_monitor(env, client, config, stop_request);
  } catch (const telegram::TelegramError& error) {
    if (!session_lost(error)) throw;
    // Logged out elsewhere: what the next start would find, said now.
    storage::set_monitor_error(kDisconnected);
  }
  client.disconnect();
  return 0;
}

}  // namespace

int main(platform::Env& env, const std::vector<std::string>& args) {
  try {
    return run(env, args);
  } catch (const MonitorStop& stop) {
    std::cerr << stop.what() << "\n";
    return 1;
  }
}

}  // namespace zf::monitor
