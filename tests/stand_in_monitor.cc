// Stands in for the monitor role where a test needs a process that the
// dashboard supervises but no Telegram: it records its start in its working
// directory (or in DIR when given), writes its PID file there like the real
// monitor and waits to be stopped.
//   zelor_stand_in_monitor [DIR]
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/process_settings.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  zf::platform::use_utf8_console_output();
  if (argc > 1) fs::current_path(zf::platform::utf8_path(argv[1]));
  const fs::path here = fs::current_path();
  const int pid = zf::platform::current_pid();
  std::cout << "started in " << zf::platform::path_utf8(here) << "\n" << std::flush;
  std::cerr << "stderr line\n" << std::flush;
  std::ofstream(here / "starts.txt", std::ios::binary | std::ios::app) << pid << "\n";
  std::ofstream(here / ".monitor_bug.pid", std::ios::binary) << pid << "\n";
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}
