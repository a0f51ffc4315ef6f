// What the system says of another process, for the bounds the black-box
// tests hold the dashboard to: per OS, in tests/process_status_posix.cc
// (/proc) and tests/process_status_win.cc (Toolhelp32 and the process's
// memory counters).
#pragma once

#include <string>

namespace zf::testing {

// A field named as in /proc/<pid>/status, as a number: "Threads", and in kB
// "VmHWM" (the peak resident size), "VmRSS" (resident now) and "VmSize"; -1 where the
// system cannot tell.
long proc_status(int pid, const std::string& field);

}  // namespace zf::testing
