// The monitoring itself, run by the monitor process once the client is
// connected and authorized.
#pragma once

#include <functional>
#include <mutex>

#include "monitor/monitor_config.h"
#include "platform/env.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// A stop asked of the monitor from outside, at any moment: one that comes
// before the monitoring runs is kept for when it starts.
class StopRequest {
 public:
  // Any thread.
  void request();
  bool requested() const;
  // Runs `action` at once when a stop was requested, otherwise on the
  // request, until react(nullptr), which waits for an action in progress.
  void react(std::function<void()> action);

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::function<void()> action_;
};

// Runs the monitoring on `client` until its connection ends or a stop is
// requested; returns, or throws the failure that ended it. A requested stop
// lets the catch-up, the retry and the messages in hand finish their
// current step with the client still connected; messages not yet started
// keep their chats' checkpoints, so the next start finds them again. Called
// on the monitor's main thread. The periodic work waits, and reads the time,
// through `env`.
void run_monitor(platform::Env& env, telegram::Client& client, const Config& config, StopRequest& stop_request);

}  // namespace zf::monitor
