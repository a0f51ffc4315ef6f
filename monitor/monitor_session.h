// The monitoring itself, run by the monitor process once the client is
// connected and authorized.
#pragma once

#include "monitor/monitor_config.h"
#include "platform/env.h"
#include "telegram/telegram_client.h"

namespace zf::monitor {

// Runs the monitoring on `client` until its connection ends; returns, or
// throws the failure that ended it. Called on the monitor's main thread. The
// periodic work waits, and reads the time, through `env`.
void run_monitor(platform::Env& env, telegram::Client& client, const Config& config);

}  // namespace zf::monitor
