// run_monitor: identity, chat refresh, catch-up, live handling, retry and
// heartbeat around one connected client.
//
// Threads: the client's loop (this thread) only hands messages on; the chat
// dispatcher's few workers handle them (monitor/chat_dispatcher.h); the
// catch-up has its own thread, reading the histories again after every
// return of the connection to ready (monitor/catch_up.h); the heartbeat and
// the retry have theirs. None of them blocks the loop.
#include "monitor/monitor_session.h"

#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "monitor/catch_up.h"
#include "monitor/chat_dispatcher.h"
#include "monitor/pipeline.h"
#include "platform/stop_flag.h"
#include "storage/chats_store_monitor.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "telegram/account_identity.h"
#include "telegram/chat_records.h"
#include "telegram/telegram_errors.h"

namespace zf::monitor {

namespace {

constexpr int kWorkers = 8;

// Keeps TDLib's open chats equal to the chosen ones: big groups and channels
// get every update promptly only while open. Nothing is marked as read.
class OpenChats {
 public:
  // Each call waits at most `timeout`, so the heartbeat keeps its period.
  OpenChats(telegram::Client& client, std::chrono::milliseconds timeout) : client_(client), timeout_(timeout) {}

  void sync(const std::set<std::int64_t>& chosen) {
    for (std::int64_t id : chosen) {
      if (open_.count(id)) continue;
      try {
        client_.call({{"@type", "openChat"}, {"chat_id", id}}, timeout_);
        open_.insert(id);
      } catch (const telegram::TelegramError&) {
        // An unknown or inaccessible chat: tried again next time.
      }
    }
    for (auto it = open_.begin(); it != open_.end();) {
      if (chosen.count(*it)) {
        ++it;
        continue;
      }
      try {
        client_.call({{"@type", "closeChat"}, {"chat_id", *it}}, timeout_);
      } catch (const telegram::TelegramError&) {
      }
      it = open_.erase(it);
    }
  }

 private:
  telegram::Client& client_;
  std::chrono::milliseconds timeout_;
  std::set<std::int64_t> open_;
};

void record_identity(const telegram::Account& me) {
  storage::record_account({std::to_string(me.id), telegram::monitor_account_handle(me)});
}

// One transaction: every group and channel upserted (the choice untouched),
// then the configured chat chosen when nothing is.
void refresh_chats(const std::vector<telegram::Dialog>& dialogs, std::optional<std::int64_t> target) {
  if (target == 0) target.reset();
  storage::upsert_chats(telegram::chat_records(dialogs), target);
}

std::string chosen_chats_line() {
  const std::vector<std::string> names = storage::chosen_chat_names();
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return "✅ Monitorando " + std::to_string(names.size()) + " grupo(s): " + joined + ".";
}

void heartbeat_tick(telegram::Client& client, OpenChats& open, const Timing& timing, platform::Env& env) {
  try {
    open.sync(storage::selected_chat_ids());
  } catch (const std::exception&) {
  }
  std::optional<double> healthy;
  try {
    client.heartbeat(timing.heartbeat_timeout);
    if (!storage::selected_chat_ids().empty()) healthy = env.wall_seconds();
  } catch (const std::exception&) {
    healthy.reset();
  }
  try {
    storage::record_heartbeat(healthy);
  } catch (const std::exception&) {
  }
}

void finish_pending(Pipeline& pipeline) {
  try {
    finish_pending_pass(pipeline);
  } catch (const std::exception& error) {
    std::cerr << "Falha ao concluir alertas pendentes: " << error.what() << std::endl;
  }
}

// At once, the alerts an earlier run left pending; then every retry period,
// one pass over the failed bot deliveries and one over what is pending.
void retry_failed_bot_loop(Pipeline& pipeline, const Timing& timing, const platform::StopFlag& stop) {
  finish_pending(pipeline);
  while (!pipeline.env().wait(stop, timing.retry_period)) {
    try {
      retry_failed_bot_pass(pipeline);
    } catch (const std::exception& error) {
      std::cerr << "Falha na nova tentativa do Bot: " << error.what() << std::endl;
    }
    finish_pending(pipeline);
  }
}

// A check at once, then one every heartbeat period, until stopped.
void report_connection(telegram::Client& client, OpenChats& open, const Timing& timing, platform::Env& env,
                       const platform::StopFlag& stop) {
  do heartbeat_tick(client, open, timing, env);
  while (!env.wait(stop, timing.heartbeat_period));
}

}  // namespace

void StopRequest::request() {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  if (action_) action_();
}

bool StopRequest::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void StopRequest::react(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  action_ = std::move(action);
  if (requested_ && action_) action_();
}

void run_monitor(platform::Env& env, telegram::Client& client, const Config& config, StopRequest& stop_request) {
  storage::init_db();
  record_identity(client.me());
  refresh_chats(client.all_dialogs(), config.target_chat_id);
  std::cout << chosen_chats_line() << std::endl;

  const Timing timing = timing_from_env(env);
  ClientPort port(client);
  Pipeline pipeline(port, config, default_channels(env), timing, env, std::cout);
  // Planned before any message is handled: see plan_catch_up.
  HistoryReads reads(pipeline, plan_catch_up(pipeline.checkpoints(), env.wall_seconds()));
  ChatDispatcher dispatcher(env, kWorkers, pipeline);
  auto on_message = [&](const telegram::Message& message) { dispatcher.submit(message); };
  auto on_edited_message = [&](const telegram::Message& message) { dispatcher.submit(message); };
  client.on_new_message(on_message);
  client.on_edited_message(on_edited_message);
  client.on_connection_change([&](bool ready) { reads.connection(ready); });

  OpenChats open(client, timing.heartbeat_timeout);
  open.sync(storage::selected_chat_ids());
  platform::StopFlag stop;

  std::thread retry([&] { retry_failed_bot_loop(pipeline, timing, stop); });
  std::thread history([&] {
    try {
      while (auto plan = reads.next()) {
        catch_up(client, pipeline, dispatcher, *plan, stop);
        if (stop.is_set()) return;
        reads.first_done();
      }
    } catch (...) {
      // Ends the loop with this failure, and with it the monitor.
      auto failure = std::current_exception();
      client.post([failure] { std::rethrow_exception(failure); });
    }
  });
  // The heartbeat begins once the first catch-up is over.
  std::thread heartbeat([&] {
    if (reads.wait_first()) report_connection(client, open, timing, env, stop);
  });

  // Ends the loop from within, so that everything below still has a
  // connected client to finish with.
  struct Stopped {};
  stop_request.react([&client] { client.post([] { throw Stopped{}; }); });
  std::exception_ptr ended;
  try {
    client.run_until_disconnected();
  } catch (const Stopped&) {
  } catch (...) {
    ended = std::current_exception();
  }
  stop_request.react(nullptr);
  stop.set();
  reads.stop();
  history.join();
  heartbeat.join();
  try {
    storage::record_heartbeat(std::nullopt);
  } catch (...) {
    // Passed on once the other threads have ended, unless the loop's own
    // failure comes first.
    if (!ended) ended = std::current_exception();
  }
  retry.join();
  dispatcher.stop();
  if (ended) std::rethrow_exception(ended);
}

}  // namespace zf::monitor
