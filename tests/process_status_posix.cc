#include "tests/process_status.h"

#include <fstream>

namespace zf::testing {

// Linux's /proc; macOS has none, and answers -1.
long proc_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace zf::testing
