// run_monitor: identity, chat refresh, catch-up, live handling, retry and
// heartbeat around one connected client.
//
// Threads: the client's loop (this thread) only hands messages on; a small
// pool handles them, one chat at a time per worker so a chat's messages stay
// in order; the catch-up runs on its own thread and then becomes the
// heartbeat; the retry has its own thread. None of them blocks the loop.
#include "monitor/pipeline.h"

#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "monitor/message_pipeline.h"
#include "monitor/pipeline_rules.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"
#include "telegram/telegram_errors.h"

namespace zf::monitor {

namespace {

constexpr std::size_t kCatchUpLimit = 2000;
constexpr int kWorkers = 8;

// Set once at the end; timed waits return early when it is.
class Stopper {
 public:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // True when stopped (now or during the wait).
  bool wait_for(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, period, [this] { return stopped_; });
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// Live messages by chat: each chat's messages in arrival order, different
// chats side by side on a few workers.
class ChatDispatcher {
 public:
  ChatDispatcher(int workers, std::function<void(const telegram::Message&)> handle) : handle_(std::move(handle)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ChatDispatcher() { stop(); }

  void submit(const telegram::Message& message) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      auto [it, fresh] = queues_.try_emplace(message.chat_id);
      it->second.push_back(message);
      if (fresh) ready_.push_back(message.chat_id);
    }
    changed_.notify_one();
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
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::int64_t chat = ready_.front();
      ready_.pop_front();
      telegram::Message message = queues_[chat].front();
      lock.unlock();
      handle_(message);
      lock.lock();
      auto& queue = queues_[chat];
      queue.pop_front();
      if (queue.empty()) queues_.erase(chat);
      else ready_.push_back(chat);
    }
  }

  std::function<void(const telegram::Message&)> handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, std::deque<telegram::Message>> queues_;
  std::deque<std::int64_t> ready_;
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
  storage::set_setting(settings::kTelegramUserId, std::to_string(me.id));
  storage::set_setting(settings::kTelegramUsername, account_handle(me.username, me.phone));
}

// One transaction: every group and channel upserted (the choice untouched),
// then the configured chat chosen when nothing is.
void refresh_chats(const std::vector<telegram::Dialog>& dialogs, std::optional<std::int64_t> target) {
  auto conn = storage::connect();
  for (const auto& dialog : dialogs) {
    if (dialog.is_user()) continue;
    auto stmt = conn.prepare(
        "INSERT INTO chats(chat_id,name,kind,username) VALUES(?,?,?,?) ON CONFLICT(chat_id) DO UPDATE SET "
        "name=excluded.name,kind=excluded.kind,username=excluded.username");
    stmt.bind(1, static_cast<int64_t>(dialog.id));
    stmt.bind(2, dialog.title);
    stmt.bind(3, dialog.is_group() ? "grupo" : "canal");
    if (dialog.username && !dialog.username->empty()) stmt.bind(4, *dialog.username);
    else stmt.bind(4);
    stmt.exec();
  }
  if (target && *target != 0) {
    auto chosen = conn.prepare("SELECT COUNT(*) FROM chats WHERE selected=1");
    chosen.executeStep();
    if (chosen.getColumn(0).getInt64() == 0) {
      auto stmt = conn.prepare("UPDATE chats SET selected=1 WHERE chat_id=?");
      stmt.bind(1, static_cast<int64_t>(*target));
      stmt.exec();
    }
  }
}

std::string chosen_chats_line() {
  std::vector<std::string> names;
  {
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT name FROM chats WHERE selected=1 ORDER BY name");
    while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return "✅ Monitorando " + std::to_string(names.size()) + " grupo(s): " + joined + ".";
}

struct CatchUpPlan {
  double scan_start = 0;
  std::vector<std::pair<std::int64_t, double>> checkpoints;  // chosen chat, its checkpoint
};

// Every checkpoint is read before live messages are handled: a live message
// moves its chat's checkpoint past whatever that chat missed meanwhile.
CatchUpPlan plan_catch_up(double scan_start) {
  CatchUpPlan plan{scan_start, {}};
  for (std::int64_t chat_id : storage::selected_chat_ids())
    plan.checkpoints.emplace_back(
        chat_id, catch_up_checkpoint(storage::get_setting(settings::last_message_scan_at_key(chat_id)),
                                     storage::latest_message_date(chat_id), scan_start));
  return plan;
}

// Gives up quietly once the monitor is stopping, leaving that chat's
// checkpoint where it was.
void catch_up(telegram::Client& client, Pipeline& pipeline, const CatchUpPlan& plan, Stopper& stopper) {
  for (const auto& [chat_id, checkpoint] : plan.checkpoints) {
    for (const auto& message : catch_up_messages(client.chat_history(chat_id, kCatchUpLimit), checkpoint)) {
      if (stopper.stopped()) return;
      pipeline.process_message(message);
    }
    storage::set_setting(settings::last_message_scan_at_key(chat_id), iso_utc(plan.scan_start));
  }
}

void heartbeat_tick(telegram::Client& client, OpenChats& open, const Timing& timing, const WallClock& now) {
  try {
    open.sync(storage::selected_chat_ids());
  } catch (const std::exception&) {
  }
  std::string value = "0";
  try {
    client.heartbeat(timing.heartbeat_timeout);
    if (!storage::selected_chat_ids().empty()) {
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.6f", now());
      value = buffer;
    }
  } catch (const std::exception&) {
    value = "0";
  }
  try {
    storage::set_setting(settings::kMonitorConnectionHeartbeat, value);
  } catch (const std::exception&) {
  }
}

void handle_live(Pipeline& pipeline, const telegram::Message& message) {
  try {
    pipeline.process_message(message);
  } catch (const std::exception& error) {
    auto id = message.server_id();
    std::cerr << "Falha ao tratar a mensagem " << (id ? *id : message.id) << " do chat " << message.chat_id << ": "
              << error.what() << std::endl;
  }
}

// Every retry period, one pass over the failed bot deliveries.
void retry_failed_bot_loop(Pipeline& pipeline, const Timing& timing, Stopper& stopper) {
  while (!stopper.wait_for(timing.retry_period)) {
    try {
      retry_failed_bot_pass(pipeline);
    } catch (const std::exception& error) {
      std::cerr << "Falha na nova tentativa do Bot: " << error.what() << std::endl;
    }
  }
}

// A check at once, then one every heartbeat period, until stopped.
void report_connection(telegram::Client& client, OpenChats& open, const Timing& timing, const WallClock& now,
                       Stopper& stopper) {
  do heartbeat_tick(client, open, timing, now);
  while (!stopper.wait_for(timing.heartbeat_period));
}

}  // namespace

void run_monitor(telegram::Client& client, const Config& config) {
  storage::init_db();
  record_identity(client.me());
  refresh_chats(client.all_dialogs(), config.target_chat_id);
  std::cout << chosen_chats_line() << std::endl;

  const Timing timing = timing_from_env();
  ClientPort port(client);
  Pipeline pipeline(port, config, default_channels(), timing, system_now, std::cout);
  ChatDispatcher dispatcher(kWorkers, [&](const telegram::Message& m) { handle_live(pipeline, m); });
  auto on_message = [&](const telegram::Message& message) { dispatcher.submit(message); };
  auto on_edited_message = [&](const telegram::Message& message) { dispatcher.submit(message); };
  client.on_new_message(on_message);
  client.on_edited_message(on_edited_message);

  OpenChats open(client, timing.heartbeat_timeout);
  open.sync(storage::selected_chat_ids());
  Stopper stopper;

  const CatchUpPlan plan = plan_catch_up(pipeline.now()());

  std::thread retry([&] { retry_failed_bot_loop(pipeline, timing, stopper); });
  std::thread catch_up_then_heartbeat([&] {
    try {
      catch_up(client, pipeline, plan, stopper);
    } catch (...) {
      // Ends the loop with this failure, and with it the monitor.
      auto failure = std::current_exception();
      client.post([failure] { std::rethrow_exception(failure); });
      return;
    }
    if (!stopper.stopped()) report_connection(client, open, timing, pipeline.now(), stopper);
  });

  std::exception_ptr ended;
  try {
    client.run_until_disconnected();
  } catch (...) {
    ended = std::current_exception();
  }
  stopper.stop();
  catch_up_then_heartbeat.join();
  try {
    storage::set_setting(settings::kMonitorConnectionHeartbeat, "0");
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
