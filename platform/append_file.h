// Appending one line to a log file that several processes write.
#pragma once

#include <filesystem>
#include <string_view>

namespace zf::platform {

// Appends `line` and the system's line end ("\r\n" on Windows, "\n"
// elsewhere) to `file` in one write, so that lines of concurrent writers
// never interleave; creates the file when missing (on POSIX readable by its
// owner only). False when the file could not be opened or written.
bool append_line(const std::filesystem::path& file, std::string_view line);

}  // namespace zf::platform
