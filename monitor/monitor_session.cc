// run_monitor: identity, chat refresh, catch-up, live handling, retry and
// heartbeat around one connected client.
//
// Threads: the client's loop (this thread) only hands messages on; a small
// pool handles them, one chat at a time per worker so a chat's messages stay
// in order, and keeps those whose handling failed to handle them again; the
// catch-up has its own thread, reading the histories again after every return
// of the connection to ready; the heartbeat and the retry have theirs. None of
// them blocks the loop.
#include "monitor/monitor_session.h"

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "monitor/monitor_error.h"
#include "monitor/pipeline.h"
#include "monitor/pipeline_rules.h"
#include "platform/stop_flag.h"
#include "storage/chats_store_monitor.h"
#include "storage/settings_store.h"
#include "storage/storage.h"
#include "telegram/account_identity.h"
#include "telegram/chat_records.h"
#include "telegram/telegram_errors.h"

namespace zf::monitor {

namespace {

constexpr std::size_t kCatchUpLimit = 2000;
constexpr int kWorkers = 8;

// Shows, through the monitor's error file, that messages wait because the
// store refused them; gone once the last of them is stored.
class StoreAlarm {
 public:
  void raise() { change(+1); }
  void lower() { change(-1); }

 private:
  void change(int by) {
    std::lock_guard lock(mutex_);
    bool was = waiting_ > 0;
    waiting_ += by;
    if (was != (waiting_ > 0)) monitor::set(waiting_ > 0 ? monitor::kStoreRefused : "");
  }
  std::mutex mutex_;
  int waiting_ = 0;
};

bool store_failure(const std::exception& error) { return dynamic_cast<const SQLite::Exception*>(&error) != nullptr; }

void report_failure(const telegram::Message& message, const std::exception& error) {
  auto id = message.server_id();
  std::cerr << "Falha ao tratar a mensagem " << (id ? *id : message.id) << " do chat " << message.chat_id << ": "
            << error.what() << std::endl;
}

// A message between its arrival and the end of its handling, holding its
// chat's checkpoint back meanwhile.
struct InFlight {
  telegram::Message message;
  std::uint64_t ticket = 0;
  int failures = 0;
  bool store_refused = false;  // the last failure was the store's
};

// Live messages by chat: each chat's messages in arrival order, different
// chats side by side on a few workers. A message whose handling fails is
// kept and handled again after a back-off that doubles up to a bound, for as
// long as it keeps failing; its chat's checkpoint stays before it.
class ChatDispatcher {
 public:
  ChatDispatcher(int workers, Pipeline& pipeline) : pipeline_(pipeline) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ChatDispatcher() { stop(); }

  void submit(const telegram::Message& message) {
    InFlight item{message, pipeline_.checkpoints().hold(message.chat_id, static_cast<double>(message.date))};
    std::lock_guard lock(mutex_);
    enqueue(std::move(item));
  }

  // Handles `item` (already held) here and now; on failure it is kept to be
  // handled again later on a worker.
  void handle_now(InFlight item) {
    if (attempt(item)) return;
    std::lock_guard lock(mutex_);
    keep(std::move(item));
  }

  // Messages not yet started are dropped; running ones finish.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static constexpr std::size_t kKeptLimit = 10000;

  // With mutex_ held.
  void enqueue(InFlight item) {
    if (stopping_) return;
    std::int64_t chat = item.message.chat_id;
    auto [it, fresh] = queues_.try_emplace(chat);
    it->second.push_back(std::move(item));
    if (fresh) ready_.push_back(chat);
    changed_.notify_one();
  }

  // With mutex_ held. Past the limit the message is no longer kept in
  // memory, but still holds its checkpoint: a restart finds it again.
  void keep(InFlight item) {
    if (later_.size() >= kKeptLimit) {
      auto id = item.message.server_id();
      std::cerr << "Mensagem " << (id ? *id : item.message.id) << " do chat " << item.message.chat_id
                << " deixada para a próxima recuperação." << std::endl;
      if (item.store_refused) alarm_.lower();
      return;
    }
    const Timing& timing = pipeline_.timing();
    auto wait = timing.held_retry * (1LL << std::min(item.failures - 1, 16));
    auto due = std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(wait, timing.held_retry_max);
    later_.emplace(due, std::move(item));
    changed_.notify_one();
  }

  // True once handled; false when it failed and should be tried again.
  bool attempt(InFlight& item) {
    bool refused;
    try {
      pipeline_.process_message(item.message);
      pipeline_.checkpoints().release(item.ticket);
      if (item.store_refused) alarm_.lower();
      return true;
    } catch (const std::exception& error) {
      report_failure(item.message, error);
      refused = store_failure(error);
    }
    ++item.failures;
    if (refused != item.store_refused) {
      if (refused) alarm_.raise();
      else alarm_.lower();
      item.store_refused = refused;
    }
    return false;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (;;) {
        if (stopping_) return;
        auto now = std::chrono::steady_clock::now();
        while (!later_.empty() && later_.begin()->first <= now) {
          enqueue(std::move(later_.begin()->second));
          later_.erase(later_.begin());
        }
        if (!ready_.empty()) break;
        if (later_.empty()) changed_.wait(lock);
        else changed_.wait_until(lock, later_.begin()->first);
      }
      std::int64_t chat = ready_.front();
      ready_.pop_front();
      InFlight item = std::move(queues_[chat].front());
      queues_[chat].pop_front();
      lock.unlock();
      bool done = attempt(item);
      lock.lock();
      if (!done) keep(std::move(item));
      auto queue = queues_.find(chat);
      if (queue->second.empty()) queues_.erase(queue);
      else ready_.push_back(chat);
    }
  }

  Pipeline& pipeline_;
  StoreAlarm alarm_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::deque<InFlight>> queues_;
  std::deque<std::int64_t> ready_;
  std::multimap<std::chrono::steady_clock::time_point, InFlight> later_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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

struct CatchUpChat {
  std::int64_t chat_id = 0;
  double checkpoint = 0;
  std::uint64_t guard = 0;  // holds the checkpoint until the chat's history is in
};

// Every checkpoint is read, and held, before the messages it could pass are
// handled: a live message must not move its chat's checkpoint past whatever
// that chat missed meanwhile.
std::vector<CatchUpChat> plan_catch_up(CheckpointBounds& bounds, double scan_start) {
  std::vector<CatchUpChat> plan;
  for (std::int64_t chat_id : storage::selected_chat_ids()) {
    double checkpoint =
        catch_up_checkpoint(storage::chat_checkpoint(chat_id), storage::latest_message_date(chat_id), scan_start);
    plan.push_back({chat_id, checkpoint, bounds.hold(chat_id, checkpoint)});
  }
  return plan;
}

// When the chosen chats' histories are read: once the connection is ready,
// and again after every return to ready. TDLib promises no update for a
// message that arrives while it is connecting or updating, so each read
// starts from checkpoints held since before the connection could miss one
// (the start, or the moment it stopped being ready) until the read is handled.
class HistoryReads {
 public:
  HistoryReads(Pipeline& pipeline, std::vector<CatchUpChat> first)
      : pipeline_(pipeline), planned_(std::move(first)) {}

  // On the loop thread, in order with the messages: a message handled after
  // a loss of the connection finds its chat's checkpoint held already.
  void connection(bool ready) {
    {
      std::lock_guard lock(mutex_);
      if (ready == ready_) return;
      ready_ = ready;
      // A plan still waiting holds older checkpoints than a new one would.
      if (ready || planned_) {
        changed_.notify_all();
        return;
      }
    }
    // Only this thread plans, so none can appear meanwhile.
    auto plan = plan_catch_up(pipeline_.checkpoints(), pipeline_.now());
    std::lock_guard lock(mutex_);
    planned_ = std::move(plan);
  }

  // The next plan, once the connection is ready; none once stopped.
  std::optional<std::vector<CatchUpChat>> next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || (ready_ && planned_); });
    if (stopped_) return std::nullopt;
    auto plan = std::move(planned_);
    planned_.reset();
    return plan;
  }

  void first_done() {
    {
      std::lock_guard lock(mutex_);
      first_done_ = true;
    }
    changed_.notify_all();
  }
  // True once the first read is handled; false when stopped first.
  bool wait_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || first_done_; });
    return !stopped_;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  Pipeline& pipeline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool stopped_ = false;
  bool first_done_ = false;
  std::optional<std::vector<CatchUpChat>> planned_;
};

// Gives up quietly once the monitor is stopping, leaving that chat's
// checkpoint where it was. A message whose handling fails is kept by the
// dispatcher and handled again there.
void catch_up(telegram::Client& client, Pipeline& pipeline, ChatDispatcher& dispatcher,
              const std::vector<CatchUpChat>& plan, const platform::StopFlag& stop) {
  CheckpointBounds& bounds = pipeline.checkpoints();
  for (const auto& chat : plan) {
    if (stop.is_set()) return;
    const auto history = client.chat_history(chat.chat_id, kCatchUpLimit);
    std::vector<InFlight> collected;
    for (const auto& message : catch_up_messages(history, chat.checkpoint))
      collected.push_back({message, bounds.hold(chat.chat_id, static_cast<double>(message.date))});
    bounds.release(chat.guard);
    for (auto& item : collected) {
      if (stop.is_set()) return;
      dispatcher.handle_now(std::move(item));
    }
    bounds.advance(chat.chat_id, catch_up_resume_point(history, chat.checkpoint));
  }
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
  ChatDispatcher dispatcher(kWorkers, pipeline);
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
