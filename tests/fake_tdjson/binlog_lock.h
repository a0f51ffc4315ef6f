// The fake's exclusive lock on its database directory's binlog, held while
// an instance uses it, so that a second client of the same directory is
// refused as the real library refuses it (one implementation per system).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace fake_tdjson {

// The held lock, or -1 when another holder has it or the file cannot be
// opened.
std::intptr_t lock_binlog(const std::filesystem::path& binlog);
void unlock_binlog(std::intptr_t lock);

// A variable of the process's environment, "" when unset: on Windows the
// loading program sets them with SetEnvironmentVariableW, which this DLL's
// own C runtime copy never sees.
std::string environment_value(const char* name);

}  // namespace fake_tdjson
