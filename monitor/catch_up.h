// The catch-up: the chosen chats' histories read from their checkpoints,
// once the connection is ready and again after every return to ready
// (telegram::Client::on_connection_change). TDLib promises no update for a
// message that arrives while it is connecting or updating, so each read
// starts from checkpoints held since before the connection could miss one
// (the start, or the moment it stopped being ready) until the read is
// handled. The window rules (where a read starts, what it collects, where
// the checkpoint then stands) are pure and come first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "monitor/chat_dispatcher.h"
#include "monitor/checkpoint_bounds.h"
#include "monitor/pipeline.h"
#include "platform/stop_flag.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// The catch-up checkpoint of a chat: its setting when not empty, else the
// newest stored alert date; read as a time, else `scan_start` minus 12 hours.
double catch_up_checkpoint(const std::string& setting, const std::optional<std::string>& latest_alert_date,
                           double scan_start);
// Of a chat's history (newest first) the messages dated at or after
// `checkpoint`, oldest first; the first message before it ends the
// collection. The checkpoint's own second is read again: a message of that
// second may have arrived after the one handled, and what was stored already
// is not delivered again.
std::vector<telegram::Message> catch_up_messages(const std::vector<telegram::Message>& newest_first,
                                                 double checkpoint);
// Where the chat's checkpoint stands once the history read is handled: the
// newest date it held, on Telegram's clock (a message sent after the read is
// dated no earlier), or `checkpoint` when it held nothing newer.
double catch_up_resume_point(const std::vector<telegram::Message>& newest_first, double checkpoint);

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
