// The monitor's configuration record and where each value comes from:
// settings over the process environment over the data directory's ".env".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/env.h"

namespace zf::monitor {

struct Config {
  std::int64_t api_id = 0;
  std::string api_hash;
  std::optional<std::string> phone;
  std::optional<std::int64_t> target_chat_id;
  std::string keyword;
  std::string notification_mode = "ambos";  // "ambos", "salvos" or "desktop"
};

// An orderly stop of the monitor: the message goes to standard error and the
// process ends with status 1.
class MonitorStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the configuration (loading ".env" first) or throws MonitorStop with
// the message for the user.
Config load_config(platform::Env& env);

}  // namespace zf::monitor
