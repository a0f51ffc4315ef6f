// The monitor role: the Telegram client process that raises alerts.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"

namespace zf::monitor {

// Runs the monitor with the arguments left after the launcher's own
// (e.g. "--listar-grupos"); returns the exit status.
int main(platform::Env& env, const std::vector<std::string>& args);

}  // namespace zf::monitor
