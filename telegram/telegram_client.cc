// Two locks, two jobs. `td_mutex_` guards the TDLib instance and the session
// lock: requests take a shared pointer to the instance under it and then wait
// without it, so a slow request never blocks disconnect(). `mutex_` guards
// what updates change (authorization state, caches, send outcomes, the task
// queue) and wakes every waiter through one condition variable.
// Updates arrive on td_client's receiver thread and only record and queue;
// handlers run on the thread in run_until_disconnected(), in arrival order.
// A message sent to Saved Messages counts as sent only when TDLib confirms
// it; one that times out is deleted, so a recorded failure stays true.
#include "telegram/telegram_client.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "telegram/tdjson_library.h"
#include "telegram/telegram_errors.h"
#include "platform/path_text.h"

namespace zf::telegram {

namespace fs = std::filesystem;

namespace {

// session_in_use() and the Client constructor lock this same file name inside the session
// directory. That shared name is what makes a probe and a live client notice each other, so both
// uses must change together.
constexpr char kSessionLockName[] = ".zelor_session.lock";

Json chat_list_json(ChatList list) {
  return {{"@type", list == ChatList::kMain ? "chatListMain" : "chatListArchive"}};
}

}  // namespace

bool session_in_use(const fs::path& session_dir) {
  std::error_code ec;
  fs::create_directories(session_dir, ec);
  // A lock acquired here is a temporary that is gone at the end of the statement, so the probe
  // does not keep the session. The error code of create_directories is ignored, and the lock
  // attempt decides the answer.
  return !platform::FileLock::try_acquire(session_dir / kSessionLockName).has_value();
}

Client::Client(platform::Env& env, ClientOptions options) : env_(env), options_(std::move(options)) {
  fs::create_directories(options_.session_dir);
  // session_in_use() holds the lock for an instant while it looks (the
  // dashboard's watchdog, any process): such a glimpse is waited out.
  for (int attempt = 0;; ++attempt) {
    session_lock_ = platform::FileLock::try_acquire(options_.session_dir / kSessionLockName);
    if (session_lock_ || attempt == 4) break;
    env_.sleep_for(50ms);
  }
  if (!session_lock_)
    throw TelegramError(ErrorKind::kSessionBusy, "A sessão do Telegram está em uso por outro processo.");
  tdjson(env_);  // a missing library fails here, before anything else
}

// Nothing may escape a destructor, so errors from closing are swallowed. disconnect() can wait up
// to 10 s for the close request and 10 s more for the closed state, so destroying a connected
// client may block for that long.
Client::~Client() {
  try {
    disconnect();
  } catch (...) {
  }
}

// Hands out a shared copy, so a request keeps its instance alive even if disconnect() empties td_
// a moment later. td_or_null() is the variant for places where having no instance is not an error.
std::shared_ptr<TdInstance> Client::instance() {
  std::lock_guard lock(td_mutex_);
  if (!td_) throw TelegramError(ErrorKind::kClosed, "Telegram client is not connected", 500);
  return td_;
}

void Client::connect() {
  std::shared_ptr<TdInstance> td;
  {
    std::lock_guard lock(td_mutex_);
    if (td_) return;
    // Once disconnected our lock is gone: a new instance here could meet
    // another process's client on the same session.
    if (!session_lock_) throw TelegramError(ErrorKind::kClosed, "Telegram client was disconnected", 500);
    // The callback may run on the receiver thread before this block ends. That is harmless because
    // on_update() takes mutex_ and not td_mutex_; keep it so, or the two threads could block each
    // other here.
    td_ = td = std::make_shared<TdInstance>([this](const Json& update) { on_update(update); });
  }
  // A TDLib instance stays silent until it gets its first request, so the state is asked for and
  // not just awaited. The answer goes through set_auth_state() exactly like an update would.
  Json state = td->request({{"@type", "getAuthorizationState"}}, options_.request_timeout);
  set_auth_state(state);
  if (auth_state() == AuthState::kWaitParameters) {
    // start() returns a ticket without waiting, which lets the network setting below be queued
    // before the parameters are answered. Waiting here first would leave TDLib time to connect in
    // offline mode.
    auto parameters = td->start({{"@type", "setTdlibParameters"},
                                 {"use_test_dc", false},
                                 {"database_directory", platform::path_utf8(options_.session_dir)},
                                 {"files_directory", platform::path_utf8(options_.session_dir / "files")},
                                 {"database_encryption_key", ""},
                                 {"use_file_database", true},
                                 {"use_chat_info_database", true},
                                 {"use_message_database", true},
                                 {"use_secret_chats", false},
                                 {"api_id", options_.api_id},
                                 {"api_hash", options_.api_hash},
                                 {"system_language_code", options_.system_language_code},
                                 {"device_model", options_.device_model},
                                 {"system_version", ""},
                                 {"application_version", options_.application_version}});
    // Queued right behind the parameters, before TDLib's first connection;
    // TDLib holds it until the parameters are set.
    TdInstance::Ticket no_network;
    if (options_.offline) no_network = td->start({{"@type", "setNetworkType"}, {"type", {{"@type", "networkTypeNone"}}}});
    // The second ticket is null unless offline is set, and is then skipped. A ticket whose wait
    // fails or runs out is passed to forget() before the error leaves, since nobody will ask for
    // its answer again.
    for (const auto& ticket : {parameters, no_network}) {
      if (!ticket) continue;
      std::optional<Json> answer;
      try {
        answer = td->wait(ticket, options_.request_timeout);
      } catch (...) {
        td->forget(ticket);
        throw;
      }
      if (!answer) {
        td->forget(ticket);
        throw TelegramError(ErrorKind::kTimeout, "Telegram request timed out: " + ticket->method);
      }
    }
  }
  // The answer to the parameters does not carry the new state, which comes as a separate update.
  // Any state past the first two ends the wait, a login step as well as kReady, so callers look at
  // auth_state() afterwards.
  if (!wait_state([](AuthState s) { return s != AuthState::kWaitParameters && s != AuthState::kUnknown; },
                  options_.request_timeout))
    throw TelegramError(ErrorKind::kTimeout, "Telegram did not report the authorization state in time");
}

AuthState Client::auth_state() const {
  std::lock_guard lock(mutex_);
  return auth_;
}

void Client::set_auth_state(const Json& state) {
  AuthState next = auth_state_from(state);
  {
    std::lock_guard lock(mutex_);
    auth_ = next;
    if (next == AuthState::kLoggingOut) saw_logging_out_ = true;
  }
  changed_.notify_all();
}

bool Client::wait_state(const std::function<bool(AuthState)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return env_.wait_for(changed_, lock, timeout, [&] { return done(auth_); });
}

// Since it compares with the state seen before the step, a change that arrived ahead of the
// request's answer is not missed. The state is read again after the wait, and one that means the
// session is ending is reported as kSessionRevoked, not returned as a login step.
AuthState Client::wait_state_change(AuthState from, std::chrono::milliseconds timeout) {
  if (!wait_state([from](AuthState s) { return s != from; }, timeout))
    throw TelegramError(ErrorKind::kTimeout, "Telegram did not answer the login step in time");
  AuthState now = auth_state();
  if (now == AuthState::kLoggingOut || now == AuthState::kClosed || now == AuthState::kClosing)
    throw TelegramError(ErrorKind::kSessionRevoked, "Telegram session ended while logging in");
  return now;
}

void Client::on_update(const Json& update) {
  const std::string type = update.value("@type", "");
  if (type == "updateAuthorizationState") {
    set_auth_state(update["authorization_state"]);
    return;
  }
  std::unique_lock lock(mutex_);
  if (type == "updateNewChat") {
    const Json& chat = update["chat"];
    chats_[int_field(chat, "id")] = chat;
  } else if (type == "updateChatTitle") {
    auto it = chats_.find(int_field(update, "chat_id"));
    if (it != chats_.end()) it->second["title"] = update.value("title", "");
  } else if (type == "updateUser") {
    const Json& user = update["user"];
    users_[int_field(user, "id")] = user;
  } else if (type == "updateSupergroup") {
    const Json& group = update["supergroup"];
    supergroups_[int_field(group, "id")] = group;
  } else if (type == "updateOption") {
    if (update.value("name", "") == "my_id") my_id_ = int_field(update["value"], "value");
  } else if (type == "updateNewMessage") {
    if (update["message"].contains("scheduling_state")) return;  // not posted yet
    Message message = message_from_td(update["message"]);
    if (message.is_pending) return;  // handed over once sent
    lock.unlock();
    dispatch_new(message);
  } else if (type == "updateMessageSendSucceeded" || type == "updateMessageSendFailed") {
    std::int64_t old_id = int_field(update, "old_message_id");
    if (send_outcomes_.size() > 1000) send_outcomes_.clear();
    send_outcomes_[old_id] = update;
    changed_.notify_all();
    if (type == "updateMessageSendSucceeded") {
      Message message = message_from_td(update["message"]);
      lock.unlock();
      dispatch_new(message);
    }
  } else if (type == "updateDeleteMessages") {
    for (const auto& id : update.value("message_ids", Json::array())) {
      std::int64_t message_id = id.is_number() ? id.get<std::int64_t>() : 0;
      if ((message_id & ((1 << 20) - 1)) != 0 && !send_outcomes_.count(message_id)) {
        send_outcomes_[message_id] = update;
        changed_.notify_all();
      }
    }
  } else if (type == "updateConnectionState") {
    bool ready = connection_ready_from(update.value("state", Json::object()));
    if (ready == connection_ready_) return;
    connection_ready_ = ready;
    lock.unlock();
    enqueue([this, ready] {
      std::vector<std::function<void(bool)>> handlers;
      {
        std::lock_guard guard(mutex_);
        handlers = connection_handlers_;
      }
      for (auto& handler : handlers) handler(ready);
    });
  } else if (type == "updateMessageEdited") {
    std::int64_t chat_id = int_field(update, "chat_id");
    std::int64_t message_id = int_field(update, "message_id");
    lock.unlock();
    // The full message is fetched on the loop thread: the receiver never
    // waits for an answer.
    enqueue([this, chat_id, message_id] {
      std::vector<MessageHandler> handlers;
      {
        std::lock_guard guard(mutex_);
        handlers = edited_handlers_;
      }
      if (handlers.empty()) return;
      Json full;
      try {
        full = call({{"@type", "getMessage"}, {"chat_id", chat_id}, {"message_id", message_id}});
      } catch (const TelegramError& error) {
        // Deleted meanwhile, or not fetched in time: this edit is dropped and
        // the loop goes on.
        if (error.kind() != ErrorKind::kRequestFailed)
          std::cerr << "Falha ao buscar a mensagem editada " << (message_id >> 20) << " do chat " << chat_id << ": "
                    << error.what() << std::endl;
        return;
      }
      Message message = message_from_td(full);
      for (auto& handler : handlers) handler(message);
    });
  }
}

void Client::dispatch_new(const Message& message) {
  // The message is captured by value because the task runs later on the loop thread, long after
  // the update is gone. Handlers are looked up when the task runs, so one registered in between
  // still receives the message.
  enqueue([this, message] {
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard guard(mutex_);
      handlers = new_handlers_;
    }
    for (auto& handler : handlers) handler(message);
  });
}

void Client::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

// Posted tasks share the queue with message handlers, so a task runs after the messages that were
// queued before it.
void Client::post(std::function<void()> task) { enqueue(std::move(task)); }

void Client::run_until_disconnected() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // What is still queued would only meet a closed client.
        if (auth_ == AuthState::kClosed) break;
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
          break;
        }
        changed_.wait(lock);
      }
      if (!task) {
        tasks_.clear();
        if (saw_logging_out_ && !closing_requested_)
          throw TelegramError(ErrorKind::kSessionRevoked, "Telegram session was logged out");
        if (!closing_requested_)
          throw TelegramError(ErrorKind::kClosed, "Telegram client closed unexpectedly", 500);
        return;
      }
    }
    task();
  }
}

void Client::disconnect() {
  std::shared_ptr<TdInstance> td;
  {
    std::lock_guard lock(td_mutex_);
    // Taking the instance out of td_ first makes new requests fail in instance() with kClosed,
    // while requests already waiting hold their own copy.
    td = std::move(td_);
    td_.reset();
  }
  if (td) {
    {
      std::lock_guard lock(mutex_);
      // Set before the close is sent. Otherwise the loop thread could see kClosed first and report
      // the wanted shutdown as an unexpected one.
      closing_requested_ = true;
    }
    if (!td->closed()) {
      try {
        td->request({{"@type", "close"}}, 10s);
      } catch (const TelegramError&) {
        // Closed already, or closing: wait for the end below either way.
      }
      // The closed state arrives through on_update(), so the instance has to stay alive during
      // this wait. The result is not checked: after 10 s the shutdown goes on regardless.
      wait_state([](AuthState s) { return s == AuthState::kClosed; }, 10s);
    }
    td.reset();  // the last user unregisters it from the receiver
  }
  {
    std::lock_guard lock(td_mutex_);
    // The lock is kept through the close and the wait above, because TDLib is still working on the
    // session's database until then.
    session_lock_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    // Covers a client that was never connected and a close that was not confirmed in time. Without
    // it run_until_disconnected() would keep waiting for a state that nobody reports.
    if (auth_ != AuthState::kClosed) {
      auth_ = AuthState::kClosed;
    }
  }
  changed_.notify_all();
}

Json Client::call(Json query) { return call(std::move(query), options_.request_timeout); }

Json Client::call(Json query, std::chrono::milliseconds timeout) {
  try {
    return instance()->request(std::move(query), timeout);
  } catch (const TelegramError& error) {
    // Requests cut off by a logout are the session's loss, not a glitch.
    bool lost;
    {
      std::lock_guard lock(mutex_);
      lost = saw_logging_out_;
    }
    // Both conditions are needed: a time-out or a refused request keeps its own kind even after a
    // logout. The original error code is carried over into the new exception.
    if (error.kind() == ErrorKind::kClosed && lost)
      throw TelegramError(ErrorKind::kSessionRevoked, "Telegram session was logged out", error.code());
    throw;
  }
}

std::shared_ptr<TdInstance> Client::td_or_null() {
  std::lock_guard lock(td_mutex_);
  return td_;
}

void Client::on_new_message(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  new_handlers_.push_back(std::move(handler));
}

void Client::on_edited_message(MessageHandler handler) {
  std::lock_guard lock(mutex_);
  edited_handlers_.push_back(std::move(handler));
}

void Client::on_connection_change(std::function<void(bool ready)> handler) {
  bool ready;
  {
    std::lock_guard lock(mutex_);
    connection_handlers_.push_back(handler);
    ready = connection_ready_;
  }
  enqueue([handler = std::move(handler), ready] { handler(ready); });
}

// `cache` must be one of the maps guarded by mutex_. The lock is released during the request
// because on_update() needs it on the receiver thread, which also delivers answers. A failed
// request throws and caches nothing, so the next call tries again. The result is a copy that later
// updates do not touch.
Json Client::cached_or_fetch(std::map<std::int64_t, Json>& cache, std::int64_t id, const Json& query) {
  {
    std::lock_guard lock(mutex_);
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
  }
  Json object = call(query);
  std::lock_guard lock(mutex_);
  cache[id] = object;
  return object;
}

std::optional<std::string> Client::supergroup_username(std::int64_t supergroup_id) {
  return primary_username(cached_or_fetch(supergroups_, supergroup_id,
                                          {{"@type", "getSupergroup"}, {"supergroup_id", supergroup_id}}));
}

std::optional<std::string> Client::user_username(std::int64_t user_id) {
  return primary_username(cached_or_fetch(users_, user_id, {{"@type", "getUser"}, {"user_id", user_id}}));
}

Dialog Client::dialog_with_username(const Json& chat) {
  Dialog dialog = dialog_from_chat(chat);
  if (auto supergroup = chat_supergroup_id(chat)) dialog.username = supergroup_username(*supergroup);
  return dialog;
}

std::vector<Dialog> Client::dialogs(ChatList list) {
  // loadChats answers "ok" until the whole list is known, then 404.
  for (int round = 0; round < 10000; ++round) {
    try {
      call({{"@type", "loadChats"}, {"chat_list", chat_list_json(list)}, {"limit", 100}});
    } catch (const TelegramError& error) {
      if (error.code() == 404) break;
      throw;
    }
  }
  Json ids = call({{"@type", "getChats"}, {"chat_list", chat_list_json(list)}, {"limit", 100000}});
  std::vector<Dialog> result;
  for (const auto& id_json : ids.value("chat_ids", Json::array())) {
    std::int64_t id = id_json.get<std::int64_t>();
    Json chat = cached_or_fetch(chats_, id, {{"@type", "getChat"}, {"chat_id", id}});
    Dialog dialog = dialog_with_username(chat);
    dialog.archived = list == ChatList::kArchive;
    result.push_back(std::move(dialog));
  }
  return result;
}

std::vector<Dialog> Client::all_dialogs() {
  std::vector<Dialog> result = dialogs(ChatList::kMain);
  std::set<std::int64_t> seen;
  for (const auto& dialog : result) seen.insert(dialog.id);
  for (auto& dialog : dialogs(ChatList::kArchive)) {
    // insert() reports false for an id already seen, so the main list's entry, with archived
    // false, wins. Main chats 1, 2 and archived chats 2, 3 give 1, 2, 3.
    if (seen.insert(dialog.id).second) result.push_back(std::move(dialog));
  }
  return result;
}

Account Client::me() {
  Json user = call({{"@type", "getMe"}});
  Account account = account_from_user(user);
  std::lock_guard lock(mutex_);
  my_id_ = account.id;
  users_[account.id] = user;
  return account;
}

// The state is tested first, which avoids a request when not logged in. kUnauthorized still has to
// be caught because the login can end between the two steps; other errors, such as a time-out, are
// passed on so that they are not mistaken for a missing login.
std::optional<Account> Client::who_am_i() {
  if (!is_authorized()) return std::nullopt;
  try {
    return me();
  } catch (const TelegramError& error) {
    if (error.kind() == ErrorKind::kUnauthorized) return std::nullopt;
    throw;
  }
}

void Client::request_code(const std::string& phone) {
  // Read before the request, because the update may overtake the answer; read afterwards, it could
  // already be kWaitCode and the change would go unnoticed.
  AuthState before = auth_state();
  call({{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", phone}});
  // The new state normally comes before the answer; a restart from
  // kWaitCode may answer first and announce kWaitCode again after.
  if (before != AuthState::kWaitCode) {
    if (wait_state_change(before, options_.request_timeout) != AuthState::kWaitCode)
      throw TelegramError(ErrorKind::kRequestFailed, "Telegram did not ask for a login code");
  }
}

// A rejected code makes call() throw before the wait, so the caller gets TDLib's error and not a
// time-out.
AuthState Client::sign_in_code(const std::string& code) {
  call({{"@type", "checkAuthenticationCode"}, {"code", code}});
  AuthState now = wait_state_change(AuthState::kWaitCode, options_.request_timeout);
  if (now != AuthState::kReady && now != AuthState::kWaitPassword)
    throw TelegramError(ErrorKind::kRequestFailed, "Telegram asked for a login step this application does not support");
  return now;
}

void Client::sign_in_password(const std::string& password) {
  call({{"@type", "checkAuthenticationPassword"}, {"password", password}});
  // Unlike the code step, kReady is the one acceptable result here, since no further step follows
  // the password.
  if (wait_state_change(AuthState::kWaitPassword, options_.request_timeout) != AuthState::kReady)
    throw TelegramError(ErrorKind::kRequestFailed, "Telegram asked for a login step this application does not support");
}

// Pages backwards from the newest message, which from_message_id 0 stands for. With a limit of 250
// the pages ask for 100, 100 and 50; a limit of 0 returns an empty list without a request.
std::vector<Message> Client::chat_history(std::int64_t chat_id, std::size_t limit) {
  std::vector<Message> result;
  std::int64_t from = 0;
  while (result.size() < limit) {
    int page_limit = static_cast<int>(std::min<std::size_t>(100, limit - result.size()));
    Json page = call({{"@type", "getChatHistory"},
                      {"chat_id", chat_id},
                      {"from_message_id", from},
                      {"offset", 0},
                      {"limit", page_limit},
                      {"only_local", false}});
    std::int64_t oldest = 0;
    std::size_t added = 0;
    for (const auto& entry : page.value("messages", Json::array())) {
      if (!entry.is_object()) continue;  // null entries
      Message message = message_from_td(entry);
      // With offset 0 a page begins at from_message_id itself, so the last message of the previous
      // page comes back and must be skipped. A page holding nothing else adds no message and ends
      // the loop.
      if (from != 0 && message.id >= from) continue;
      oldest = message.id;
      result.push_back(std::move(message));
      ++added;
      if (result.size() >= limit) break;
    }
    // Pages may be as short as one message; only an empty page ends it.
    if (added == 0 || oldest == 0) break;
    from = oldest;
  }
  return result;
}

MessageChat Client::message_chat(const Message& message) {
  Json chat = cached_or_fetch(chats_, message.chat_id, {{"@type", "getChat"}, {"chat_id", message.chat_id}});
  MessageChat result = message_chat_from(chat);
  if (auto supergroup = chat_supergroup_id(chat)) result.username = supergroup_username(*supergroup);
  else if (auto user = chat_user_id(chat)) result.username = user_username(*user);
  return result;
}

MessageSender Client::message_sender(const Message& message) {
  if (message.sender_kind == Message::SenderKind::kUser)
    return sender_from_user(
        cached_or_fetch(users_, message.sender_id, {{"@type", "getUser"}, {"user_id", message.sender_id}}));
  if (message.sender_kind == Message::SenderKind::kChat)
    return sender_from_chat(
        cached_or_fetch(chats_, message.sender_id, {{"@type", "getChat"}, {"chat_id", message.sender_id}}));
  return {};
}

Message Client::send_to_saved_messages(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = env_.steady_now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env_.steady_now()));
  };
  std::int64_t my_id;
  {
    std::lock_guard lock(mutex_);
    my_id = my_id_;
  }
  if (my_id == 0) my_id = me().id;
  call({{"@type", "createPrivateChat"}, {"user_id", my_id}, {"force", false}}, left());
  Json sent = call({{"@type", "sendMessage"},
                    {"chat_id", my_id},
                    {"input_message_content",
                     {{"@type", "inputMessageText"},
                      {"text", {{"@type", "formattedText"}, {"text", text}, {"entities", Json::array()}}},
                      {"link_preview_options", {{"@type", "linkPreviewOptions"}, {"is_disabled", true}}},
                      {"clear_draft", false}}}},
                   left());
  std::int64_t temp_id = int_field(sent, "id");
  if (!sent.contains("sending_state")) return message_from_td(sent);

  std::unique_lock lock(mutex_);
  bool done =
      env_.wait_for(changed_, lock, left(), [&] { return send_outcomes_.count(temp_id) || auth_ == AuthState::kClosed; });
  if (!done || !send_outcomes_.count(temp_id)) {
    lock.unlock();
    // Still queued inside TDLib, which would send it later: cancel it so the
    // recorded failure stays true.
    if (auto td = td_or_null(); td && !td->closed())
      td->send({{"@type", "deleteMessages"}, {"chat_id", my_id}, {"message_ids", {temp_id}}, {"revoke", true}});
    if (!done) throw TelegramError(ErrorKind::kTimeout, "Saved Messages did not confirm the message in time");
    throw TelegramError(ErrorKind::kClosed, "Telegram client closed while sending", 500);
  }
  Json outcome = send_outcomes_[temp_id];
  send_outcomes_.erase(temp_id);
  lock.unlock();
  std::string type = outcome.value("@type", "");
  if (type == "updateMessageSendSucceeded") return message_from_td(outcome["message"]);
  if (type == "updateMessageSendFailed") throw error_from_td(outcome["error"]);
  throw TelegramError(ErrorKind::kRequestFailed, "Telegram deleted the message while sending it");
}

void Client::heartbeat(std::chrono::milliseconds timeout) {
  // Held for the whole wait, so a second caller queues behind the first and its own time-out
  // starts once it gets the lock.
  std::lock_guard guard(heartbeat_mutex_);
  std::shared_ptr<TdInstance> td = instance();
  if (!heartbeat_) heartbeat_ = td->start({{"@type", "testNetwork"}});
  TdInstance::Ticket ticket = heartbeat_;
  std::optional<Json> answer;
  try {
    answer = td->wait(ticket, timeout);
  } catch (...) {
    // An attempt that ended in an error is dropped, so the next call starts a new test instead of
    // meeting the same failed ticket.
    heartbeat_.reset();
    throw;
  }
  // heartbeat_ is deliberately still set here. If a 5 s check times out and the answer arrives at
  // 7 s, a call made at 6 s waits on the same ticket and succeeds after one second.
  if (!answer) throw TelegramError(ErrorKind::kTimeout, "Telegram did not answer the connection check in time");
  heartbeat_.reset();
}

}  // namespace zf::telegram
