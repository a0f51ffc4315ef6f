// The monitor role: the Telegram client process that raises alerts.
#pragma once

#include <string>
#include <vector>

namespace zf::monitor {

// Runs the monitor with the arguments left after the launcher's own
// (e.g. "--listar-grupos"); returns the exit status.
int main(const std::vector<std::string>& args);

}  // namespace zf::monitor
