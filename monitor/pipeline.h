// The monitor's message pipeline: one message in, an occurrence stored and
// delivered on the bot, desktop and Saved Messages channels. Any thread may
// call process_message; arrivals of the same message are handled one at a
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "alerts/bot_target.h"
#include "alerts/keyword_matcher.h"
#include "monitor/alert.h"
#include "monitor/checkpoint_bounds.h"
#include "monitor/monitor_config.h"
#include "platform/env.h"
#include "storage/alert_store.h"
#include "storage/hot_settings.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// Periods and bounds of the monitor's timed work.
struct Timing {
  std::chrono::milliseconds retry_period{20000};
  std::chrono::milliseconds heartbeat_period{10000};
  std::chrono::milliseconds heartbeat_timeout{5000};
  std::chrono::milliseconds saved_part_timeout{10000};
  // First wait before a message whose handling failed is handled again; it
  // doubles with each failure, up to held_retry_max.
  std::chrono::milliseconds held_retry{1000};
  std::chrono::milliseconds held_retry_max{30000};
};
// The defaults, with any of ZELOR_MONITOR_TIMING's "name=milliseconds" items
// (retry, heartbeat, heartbeat_timeout, saved_part, held; ";"-separated)
// applied. Only the tests of the real monitor process set it.
Timing timing_from_env(platform::Env& env);

// What one message needs from Telegram. The monitor passes its client.
class TelegramPort {
 public:
  virtual ~TelegramPort() = default;
  virtual telegram::MessageChat chat(const telegram::Message& message) = 0;
  virtual telegram::MessageSender sender(const telegram::Message& message) = 0;
  // Throws on failure or when the server has not confirmed within `timeout`.
  virtual void send_to_saved_messages(const std::string& text, std::chrono::milliseconds timeout) = 0;
};

// The port over our Telegram client.
class ClientPort : public TelegramPort {
 public:
  explicit ClientPort(telegram::Client& client) : client_(client) {}
  telegram::MessageChat chat(const telegram::Message& message) override { return client_.message_chat(message); }
  telegram::MessageSender sender(const telegram::Message& message) override {
    return client_.message_sender(message);
  }
  void send_to_saved_messages(const std::string& text, std::chrono::milliseconds timeout) override {
    client_.send_to_saved_messages(text, timeout);
  }

 private:
  telegram::Client& client_;
};

// The other two channels; the defaults are the Bot API client (on `env`)
// and the desktop notification. `silent`: inside the quiet hours, the bot's
// message must not ring the phone.
struct Channels {
  std::function<void(const std::string& token, const std::string& chat_id, const std::string& text, bool silent)>
      send_bot;
  std::function<bool(const std::string& title, const std::string& body)> desktop;
};
Channels default_channels(platform::Env& env);

// Of the `limit` oldest partial or failed alerts, those whose bot channel
// failed, oldest first. The limit applies before that filter.
std::vector<storage::DeliveryRecord> failed_bot_deliveries(int limit = 20);

// Which delivery is under way: a message's (new or arriving again), a
// pending alert's, or the retry's, which sends the bot alone and records
// nothing when it fails again.
enum class DeliveryPass { kMessage, kPending, kRetry };

class Pipeline {
 public:
  // The clock and ZELOR_BOT_TOKEN come from `env`.
  Pipeline(TelegramPort& telegram, Config config, Channels channels, Timing timing, platform::Env& env,
           std::ostream& out);

  // Handles one message. Only the bot and Saved Messages failures are caught;
  // any other failure reaches the caller with the occurrence as far as it got.
  // Messages without a server id (still being sent) are ignored. A message
  // stored before is delivered only on the channels that have not delivered.
  void process_message(const telegram::Message& message);

  // Delivers a "pending" alert (one whose handling was cut short, by a kill
  // or a failure) on the channels that have not delivered. False when it is
  // not pending, or its handling is under way right now.
  bool finish_pending(const storage::DeliveryRecord& record);

  // The one delivery of an alert: attempts the channels `delivery` still
  // owes (the bot alone on the retry), records each result as it ends and
  // returns the record. The caller holds the message's turn.
  AlertDelivery deliver(const Alert& alert, AlertDelivery delivery, DeliveryPass pass);

  // A console line, whole, on standard output (or the stream given).
  void print(const std::string& line);

  // Holds the right to handle one message until destroyed; a second holder
  // of the same message waits.
  class MessageTurn {
   public:
    MessageTurn(Pipeline& pipeline, std::int64_t chat_id, std::int64_t message_id);
    // Does not wait: owns() tells whether the turn was free.
    MessageTurn(Pipeline& pipeline, std::int64_t chat_id, std::int64_t message_id, std::try_to_lock_t);
    ~MessageTurn();
    MessageTurn(const MessageTurn&) = delete;
    MessageTurn& operator=(const MessageTurn&) = delete;
    bool owns() const { return owns_; }

   private:
    Pipeline& pipeline_;
    std::pair<std::int64_t, std::int64_t> key_;
    bool owns_ = true;
  };

  const Channels& channels() const { return channels_; }
  platform::Env& env() const { return env_; }
  // Seconds since the epoch, with fraction.
  double now() const { return env_.wall_seconds(); }
  const Timing& timing() const { return timing_; }
  // Whether the quiet hours hold at this moment (local time).
  bool quiet_now() const;
  // The checkpoints this pipeline writes, and what holds them back.
  CheckpointBounds& checkpoints() { return checkpoints_; }

 private:
  void handle(const telegram::Message& message, std::int64_t message_id);
  // The matcher of the configuration stored now; rebuilt only when the
  // rules revision moved since the last build.
  std::shared_ptr<const alerts::KeywordMatcher> matcher();
  // `quiet`: inside the quiet hours (the desktop held back, the bot silent).
  std::string send_on(std::string_view channel, const alerts::BotTarget& bot, const Alert& alert, bool quiet,
                      DeliveryPass pass);

  TelegramPort& telegram_;
  const Config config_;
  Channels channels_;
  Timing timing_;
  platform::Env& env_;
  std::ostream& out_;
  std::mutex out_mutex_;

  std::mutex turns_mutex_;
  std::condition_variable turn_released_;
  std::set<std::pair<std::int64_t, std::int64_t>> turns_;

  CheckpointBounds checkpoints_;

  std::mutex matcher_mutex_;
  std::string matcher_revision_;
  std::shared_ptr<const alerts::KeywordMatcher> matcher_;
};

// One pass of the retry: sends the failed bot alerts again, oldest first,
// stopping at the first failure; none while the bot's flood wait holds.
// Returns how many were delivered.
int retry_failed_bot_pass(Pipeline& pipeline);

// Finishes the pending alerts whose handling is not under way in this
// process. Returns how many it finished.
int finish_pending_pass(Pipeline& pipeline);

}  // namespace zf::monitor
