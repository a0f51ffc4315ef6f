// Finding and loading TDLib's JSON library at run time. Loaded once per
// process; nothing here talks to TDLib beyond resolving its entry points.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/platform.h"
#include "platform/system_info.h"

namespace zf::telegram {

// The entry points of libtdjson that the client uses.
struct TdjsonApi {
  int (*create_client_id)() = nullptr;
  void (*send)(int client_id, const char* request) = nullptr;
  const char* (*receive)(double timeout) = nullptr;
  const char* (*execute)(const char* request) = nullptr;
};

// File name of the library on `system` ("libtdjson.so" on Linux), and on
// this one.
std::string tdjson_file_name(platform::System system);
std::string tdjson_file_name();

// The library in the prebuilt-tdlib npm package for the system and
// architecture, relative to the project ("node_modules/@prebuilt-tdlib/
// linux-x64-glibc/libtdjson.so"); absent where no package is published.
std::optional<std::filesystem::path> prebuilt_tdjson(platform::System system, platform::Architecture architecture);

// Where to look, in order: ZELOR_TDJSON_PATH (read through `env`) alone when
// it is set; otherwise beside the executable, the resource directory and, in
// a development run, the project's npm install location.
std::vector<std::filesystem::path> tdjson_candidates(platform::Env& env);

// Loads the first candidate that opens and has every entry point. Throws
// TelegramError(kLibraryMissing) naming what was tried.
TdjsonApi load_tdjson(const std::vector<std::filesystem::path>& candidates);

// The process's library, loaded from tdjson_candidates(env) on first use
// (any thread). A failure is not cached: a later call tries again.
const TdjsonApi& tdjson(platform::Env& env);
// The library once loaded by the call above (a Client's construction
// makes it); TelegramError(kLibraryMissing) before.
const TdjsonApi& tdjson();

}  // namespace zf::telegram
