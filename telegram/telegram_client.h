// Our Telegram user-API client: the operations the monitor and the account
// login rely on, over one TDLib instance (td_client.h). Requests may be made
// from any thread and each waits at most its time-out; handlers and posted
// tasks run on the thread that calls run_until_disconnected().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/platform.h"
#include "telegram/td_client.h"
#include "telegram/td_objects.h"

namespace zf::telegram {

using namespace std::chrono_literals;

struct ClientOptions {
  std::filesystem::path session_dir;  // TDLib's database directory
  std::int64_t api_id = 0;
  std::string api_hash;
  std::string application_version = "1.0";
  std::string device_model = "Desktop";
  std::string system_language_code = "pt-BR";
  // Longest wait for any single answer (TDLib itself never gives up).
  std::chrono::milliseconds request_timeout = 30s;
  // Tells TDLib there is no network before it first connects, so that it
  // never tries to reach Telegram (tests against the real library).
  bool offline = false;
};

class Client {
 public:
  using MessageHandler = std::function<void(const Message&)>;

  // Takes our exclusive lock on the session (TelegramError kSessionBusy when
  // another client still holds it after a fifth of a second) and loads
  // libtdjson (kLibraryMissing). Nothing reaches TDLib yet. Every time-out
  // and pause is measured on `env`'s clock.
  Client(platform::Env& env, ClientOptions options);
  // Disconnects when still connected.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates the TDLib instance on the session and waits until the stored
  // authorization state is known. No login is made; works offline. After
  // disconnect() it throws kClosed: a new Client takes the session again.
  void connect();
  AuthState auth_state() const;
  bool is_authorized() const { return auth_state() == AuthState::kReady; }

  // Every chat of one list, in the list's order, loading it to its end.
  std::vector<Dialog> dialogs(ChatList list);
  // The main list, then the archive; a chat in both comes once, as in the
  // main list.
  std::vector<Dialog> all_dialogs();

  // The logged-in account; kUnauthorized when there is none.
  Account me();
  // The logged-in account, or absent when the session is not logged in.
  std::optional<Account> who_am_i();

  // Login steps; each returns once TDLib has moved on (or throws its error).
  // request_code: the code was sent; the state is kWaitCode.
  void request_code(const std::string& phone);
  // kReady, or kWaitPassword when the two-step password is needed.
  AuthState sign_in_code(const std::string& code);
  void sign_in_password(const std::string& password);

  // Handlers for every chat. A message this client sends reaches the
  // new-message handler once the server has it (never by its temporary id);
  // scheduled messages do not reach it.
  void on_new_message(MessageHandler handler);
  // Receives the message in its edited form.
  void on_edited_message(MessageHandler handler);
  // Called with whether the connection is ready (connected and up to date)
  // at each change, in arrival order with the messages, and once with the
  // current state when registered.
  void on_connection_change(std::function<void(bool ready)> handler);

  // Up to `limit` messages of the chat, newest first.
  std::vector<Message> chat_history(std::int64_t chat_id, std::size_t limit);
  MessageChat message_chat(const Message& message);
  MessageSender message_sender(const Message& message);

  // Posts `text` in Saved Messages and waits until the server has it. A
  // failure is thrown; on time-out (kTimeout) the queued copy is cancelled so
  // that it is not sent later.
  Message send_to_saved_messages(const std::string& text, std::chrono::milliseconds timeout = 10s);

  // One network round trip (testNetwork) within `timeout`; kTimeout when it
  // does not answer. At most one call is outstanding: while an earlier one is
  // unanswered, this waits for that one instead of sending another.
  void heartbeat(std::chrono::milliseconds timeout = 5s);

  // Any TDLib request (default: the client's time-out). A request cut off
  // because the session was logged out throws kSessionRevoked.
  Json call(Json query);
  Json call(Json query, std::chrono::milliseconds timeout);

  // Runs `task` on the loop thread (any thread may post).
  void post(std::function<void()> task);
  // Runs handlers and posted tasks on the calling thread, one at a time in
  // arrival order, until the client closes (what is still queued then is
  // dropped). Returns after disconnect(); throws kSessionRevoked when the
  // session was logged out elsewhere. A task's exception ends it too.
  void run_until_disconnected();

  // Closes the instance (TDLib's close: the session stays stored) and
  // releases the session. Idempotent; any thread.
  void disconnect();

 private:
  void on_update(const Json& update);
  void set_auth_state(const Json& state);
  bool wait_state(const std::function<bool(AuthState)>& done, std::chrono::milliseconds timeout);
  AuthState wait_state_change(AuthState from, std::chrono::milliseconds timeout);
  Json cached_or_fetch(std::map<std::int64_t, Json>& cache, std::int64_t id, const Json& query);
  std::optional<std::string> supergroup_username(std::int64_t supergroup_id);
  std::optional<std::string> user_username(std::int64_t user_id);
  Dialog dialog_with_username(const Json& chat);
  void enqueue(std::function<void()> task);
  void dispatch_new(const Message& message);
  std::shared_ptr<TdInstance> instance();
  std::shared_ptr<TdInstance> td_or_null();

  platform::Env& env_;
  ClientOptions options_;
  std::optional<platform::FileLock> session_lock_;
  std::mutex td_mutex_;
  std::shared_ptr<TdInstance> td_;  // copied by each request, so disconnect never pulls it away

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  AuthState auth_ = AuthState::kUnknown;
  bool saw_logging_out_ = false;
  bool closing_requested_ = false;
  std::int64_t my_id_ = 0;
  std::map<std::int64_t, Json> chats_;
  std::map<std::int64_t, Json> users_;
  std::map<std::int64_t, Json> supergroups_;
  // Outcome of our own sends by temporary id: the sent message or an error.
  std::map<std::int64_t, Json> send_outcomes_;

  std::vector<MessageHandler> new_handlers_;
  std::vector<MessageHandler> edited_handlers_;
  bool connection_ready_ = false;
  std::vector<std::function<void(bool)>> connection_handlers_;
  std::deque<std::function<void()>> tasks_;

  std::mutex heartbeat_mutex_;
  TdInstance::Ticket heartbeat_;
};

// The session directory's lock, as Client takes it; true when a client of
// any process holds it now.
bool session_in_use(const std::filesystem::path& session_dir);

}  // namespace zf::telegram
