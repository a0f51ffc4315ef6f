// The name of the event by which a process is asked to stop in order on
// Windows (see stop_request.h); made by the process itself, set by
// terminate_process().
#pragma once

#include <string>

namespace zf::platform {

inline std::wstring stop_event_name(int pid) { return L"Local\\zelor-fenwa-stop-" + std::to_wstring(pid); }

}  // namespace zf::platform
