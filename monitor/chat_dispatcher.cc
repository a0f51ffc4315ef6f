#include "monitor/chat_dispatcher.h"

#include <iostream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "monitor/monitor_error.h"

namespace zf::monitor {

namespace {

// Past this many kept messages one is no longer kept in memory, but still
// holds its checkpoint: a restart finds it again.
constexpr std::size_t kKeptLimit = 10000;

bool store_failure(const std::exception& error) { return dynamic_cast<const SQLite::Exception*>(&error) != nullptr; }

void report_failure(const telegram::Message& message, const std::exception& error) {
  auto id = message.server_id();
  std::cerr << "Falha ao tratar a mensagem " << (id ? *id : message.id) << " do chat " << message.chat_id << ": "
            << error.what() << std::endl;
}

}  // namespace

void ChatDispatcher::StoreAlarm::change(int by) {
  std::lock_guard lock(mutex_);
  bool was = waiting_ > 0;
  waiting_ += by;
  if (was != (waiting_ > 0)) monitor::set(waiting_ > 0 ? monitor::kStoreRefused : "");
}

ChatDispatcher::ChatDispatcher(platform::Env& env, int workers, Pipeline& pipeline) : env_(env), pipeline_(pipeline) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ChatDispatcher::~ChatDispatcher() { stop(); }

void ChatDispatcher::submit(const telegram::Message& message) {
  InFlight item{message, pipeline_.checkpoints().hold(message.chat_id, static_cast<double>(message.date))};
  std::lock_guard lock(mutex_);
  enqueue(std::move(item));
}

void ChatDispatcher::handle_now(InFlight item) {
  if (attempt(item)) return;
  std::lock_guard lock(mutex_);
  keep(std::move(item));
}

void ChatDispatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// With mutex_ held.
void ChatDispatcher::enqueue(InFlight item) {
  if (stopping_) return;
  std::int64_t chat = item.message.chat_id;
  auto [it, fresh] = queues_.try_emplace(chat);
  it->second.push_back(std::move(item));
  if (fresh) ready_.push_back(chat);
  changed_.notify_one();
}

// With mutex_ held.
void ChatDispatcher::keep(InFlight item) {
  if (later_.size() >= kKeptLimit) {
    auto id = item.message.server_id();
    std::cerr << "Mensagem " << (id ? *id : item.message.id) << " do chat " << item.message.chat_id
              << " deixada para a próxima recuperação." << std::endl;
    if (item.store_refused) alarm_.lower();
    return;
  }
  const Timing& timing = pipeline_.timing();
  auto wait = timing.held_retry * (1LL << std::min(item.failures - 1, 16));
  auto due = env_.steady_now() + std::min<std::chrono::milliseconds>(wait, timing.held_retry_max);
  later_.emplace(due, std::move(item));
  // Every worker: one waiting for a later message must wait for this one.
  changed_.notify_all();
}

// True once handled; false when it failed and should be tried again.
bool ChatDispatcher::attempt(InFlight& item) {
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

void ChatDispatcher::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    for (;;) {
      if (stopping_) return;
      auto now = env_.steady_now();
      while (!later_.empty() && later_.begin()->first <= now) {
        enqueue(std::move(later_.begin()->second));
        later_.erase(later_.begin());
      }
      if (!ready_.empty()) break;
      if (later_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // Looks again once the first kept message is due, or sooner when
      // something changed.
      auto due = later_.begin()->first;
      env_.wait_until(changed_, lock, due, [&] {
        return stopping_ || !ready_.empty() || later_.empty() || later_.begin()->first != due;
      });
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

}  // namespace zf::monitor
