// The optional ".env" file of the data directory.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/env.h"

namespace zf::platform {

// The file's variables; the first line that names a variable wins. A
// missing file gives none. Touches no environment: any thread.
using EnvFileValues = std::map<std::string, std::string>;
EnvFileValues read_env_file(const std::filesystem::path& path);

// The value of `name` in env's environment, else the file's; absent when
// neither has it. Set but empty in the environment still wins.
std::optional<std::string> env_or_file(Env& env, const EnvFileValues& file, const std::string& name);

// Sets each variable of the file that is not yet set in the environment.
// Only at a process's start, before other threads run (see set_env).
void load_env_file(const std::filesystem::path& path);

}  // namespace zf::platform
