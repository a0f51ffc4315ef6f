// Files and directories for the user's secrets (Telegram credentials, the
// bot token): created readable by this user only where the system has
// modes (0600 and 0700 on POSIX). Windows leaves that to the per-user data
// folder they live in.
#pragma once

#include <filesystem>
#include <string_view>

namespace zf::platform {

// Creates `path` as an empty private file unless something is there
// already. Never throws: whoever opens the file next reports what failed.
void create_private_file(const std::filesystem::path& path);

// Creates the directory `dir`, whose parent exists, private; one that is
// there already (made by another process meanwhile) is fine. Throws
// std::system_error when it cannot be made or something else is there.
void create_private_directory(const std::filesystem::path& dir);

// A new private directory inside `parent`, named `prefix` and a suffix no
// other directory there has. Throws std::system_error.
std::filesystem::path create_unique_directory(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace zf::platform
