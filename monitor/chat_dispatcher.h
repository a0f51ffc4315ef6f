// Live messages by chat: each chat's messages in arrival order, different
// chats side by side on a few workers. A message whose handling fails is
// kept and handled again after a back-off that doubles up to a bound
// (Timing::held_retry, held_retry_max), waited on the Env's clock, for as
// long as it keeps failing; its chat's checkpoint stays before it. While a
// kept message failed because the store refused it, the monitor's error
// file says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/pipeline.h"
#include "platform/env.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// A message between its arrival and the end of its handling, holding its
// chat's checkpoint back meanwhile.
struct InFlight {
  telegram::Message message;
  std::uint64_t ticket = 0;
  int failures = 0;
  bool store_refused = false;  // the last failure was the store's
};

class ChatDispatcher {
 public:
  ChatDispatcher(platform::Env& env, int workers, Pipeline& pipeline);
  ~ChatDispatcher();
  ChatDispatcher(const ChatDispatcher&) = delete;
  ChatDispatcher& operator=(const ChatDispatcher&) = delete;

  // Holds the message's checkpoint and queues it behind its chat's others.
  void submit(const telegram::Message& message);
  // Handles `item` (already held) here and now; on failure it is kept to be
  // handled again later on a worker.
  void handle_now(InFlight item);
  // Messages not yet started are dropped; running ones finish.
  void stop();

 private:
  class StoreAlarm {
   public:
    void raise() { change(+1); }
    void lower() { change(-1); }

   private:
    void change(int by);
    std::mutex mutex_;
    int waiting_ = 0;
  };

  void enqueue(InFlight item);
  void keep(InFlight item);
  bool attempt(InFlight& item);
  void work();

  platform::Env& env_;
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

}  // namespace zf::monitor
