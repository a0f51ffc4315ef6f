// The catch-up: the chosen chats' histories read from their checkpoints,
// once the connection is ready and again after every return to ready
// (telegram::Client::on_connection_change). TDLib promises no update for a
// message that arrives while it is connecting or updating, so each read
// starts from checkpoints held since before the connection could miss one
// (the start, or the moment it stopped being ready) until the read is
// handled. The window rules themselves (where a read starts, what it
// collects, where the checkpoint then stands) are in monitor/message_rules.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "monitor/chat_dispatcher.h"
#include "monitor/checkpoint_bounds.h"
#include "monitor/pipeline.h"
#include "platform/stop_flag.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

struct CatchUpChat {
  std::int64_t chat_id = 0;
  double checkpoint = 0;
  std::uint64_t guard = 0;  // holds the checkpoint until the chat's history is in
};

// Every chosen chat's checkpoint, read and held before the messages it could
// pass are handled: a live message must not move its chat's checkpoint past
// whatever that chat missed meanwhile.
std::vector<CatchUpChat> plan_catch_up(CheckpointBounds& bounds, double scan_start);

// When the histories are read.
class HistoryReads {
 public:
  HistoryReads(Pipeline& pipeline, std::vector<CatchUpChat> first)
      : pipeline_(pipeline), planned_(std::move(first)) {}

  // On the loop thread, in order with the messages: a message handled after
  // a loss of the connection finds its chat's checkpoint held already.
  void connection(bool ready);
  // The next plan, once the connection is ready; none once stopped.
  std::optional<std::vector<CatchUpChat>> next();

  void first_done();
  // True once the first read is handled; false when stopped first.
  bool wait_first();

  void stop();

 private:
  Pipeline& pipeline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool stopped_ = false;
  bool first_done_ = false;
  std::optional<std::vector<CatchUpChat>> planned_;
};

// Reads each planned chat's history and hands what it missed to the
// dispatcher, in order; then moves the chat's checkpoint to where the read
// ended. Gives up quietly once `stop` is set, leaving that chat's checkpoint
// where it was. A message whose handling fails is kept by the dispatcher and
// handled again there.
void catch_up(telegram::Client& client, Pipeline& pipeline, ChatDispatcher& dispatcher,
              const std::vector<CatchUpChat>& plan, const platform::StopFlag& stop);

}  // namespace zf::monitor
