// Whether the internet is there, as the dashboard's watchdog asks: a plain
// TCP connection to the Telegram Bot API host, and nothing more.
#pragma once

#include <chrono>
#include <string>

namespace zf::system {

// Whether a TCP connection to `host`:`port` opens within `timeout`; never
// through a proxy.
bool tcp_connect_probe(const std::string& host, int port, std::chrono::milliseconds timeout);

// The probe against the Bot API host on port 443, within 3 seconds.
bool internet_available();

}  // namespace zf::system
