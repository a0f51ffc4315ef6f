#include "telegram/tdjson_library.h"

#include <mutex>
#include <optional>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/shared_library.h"
#include "telegram/telegram_errors.h"
#include "platform/path_text.h"

namespace zf::telegram {

namespace fs = std::filesystem;
using platform::Architecture;
using platform::System;

std::string tdjson_file_name(System system) {
  switch (system) {
    case System::kWindows: return "tdjson.dll";
    case System::kMacos: return "libtdjson.dylib";
    case System::kLinux: break;
  }
  return "libtdjson.so";
}

std::string tdjson_file_name() { return tdjson_file_name(platform::current_system()); }

std::optional<fs::path> prebuilt_tdjson(System system, Architecture architecture) {
  const fs::path packages = "node_modules/@prebuilt-tdlib";
  // Linux gives no path for an architecture other than x64 and arm64, while macOS falls back to
  // x64 and Windows ignores the architecture.
  switch (system) {
    case System::kLinux:
      if (architecture == Architecture::kX64) return packages / "linux-x64-glibc/libtdjson.so";
      if (architecture == Architecture::kArm64) return packages / "linux-arm64-glibc/libtdjson.so";
      return std::nullopt;
    case System::kMacos:
      if (architecture == Architecture::kArm64) return packages / "darwin-arm64/libtdjson.dylib";
      return packages / "darwin-x64/libtdjson.dylib";
    case System::kWindows: return packages / "win32-x64/tdjson.dll";
  }
  return std::nullopt;
}

std::vector<fs::path> tdjson_candidates(platform::Env& env) {
  if (auto explicit_path = env.get_env("ZELOR_TDJSON_PATH"); explicit_path && !explicit_path->empty())
    return {platform::utf8_path(*explicit_path)};
  std::vector<fs::path> candidates;
  candidates.push_back(platform::executable_path().parent_path() / tdjson_file_name());
  candidates.push_back(platform::resource_dir() / tdjson_file_name());
  // An application bundle keeps its libraries in Contents/Frameworks.
  if (fs::path contents = platform::resource_dir().parent_path(); contents.filename() == "Contents")
    candidates.push_back(contents / "Frameworks" / tdjson_file_name());
  if (!platform::frozen()) {
    if (auto prebuilt = prebuilt_tdjson(platform::current_system(), platform::current_architecture()))
      candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / *prebuilt);
  }
  return candidates;
}

TdjsonApi load_tdjson(const std::vector<fs::path>& candidates) {
  std::string tried;
  for (const auto& path : candidates) {
    if (!tried.empty()) tried += "; ";
    tried += platform::path_utf8(path);
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as not found instead of
    // throwing and ending the search.
    if (!fs::exists(path, ec)) {
      tried += " (not found)";
      continue;
    }
    // Never closed: TDLib's threads live until the process ends.
    std::string why;
    std::optional<platform::SharedLibrary> library = platform::SharedLibrary::open(path, why);
    if (!library) {
      tried += " (" + why + ")";
      continue;
    }
    TdjsonApi api;
    api.create_client_id = reinterpret_cast<int (*)()>(library->symbol("td_create_client_id"));
    api.send = reinterpret_cast<void (*)(int, const char*)>(library->symbol("td_send"));
    api.receive = reinterpret_cast<const char* (*)(double)>(library->symbol("td_receive"));
    api.execute = reinterpret_cast<const char* (*)(const char*)>(library->symbol("td_execute"));
    // One missing symbol rejects the file, so callers can use every pointer without a null check.
    if (api.create_client_id && api.send && api.receive && api.execute) return api;
    tried += " (entry points missing)";
  }
  throw TelegramError(ErrorKind::kLibraryMissing,
                      "A biblioteca do Telegram (" + tdjson_file_name() +
                          ") não pôde ser carregada. Procurada em: " + tried);
}

namespace {

std::mutex g_mutex;
std::optional<TdjsonApi> g_api;

}  // namespace

const TdjsonApi& tdjson(platform::Env& env) {
  std::lock_guard lock(g_mutex);
  if (!g_api) g_api = load_tdjson(tdjson_candidates(env));
  return *g_api;
}

const TdjsonApi& tdjson() {
  std::lock_guard lock(g_mutex);
  if (!g_api) throw TelegramError(ErrorKind::kLibraryMissing, "A biblioteca do Telegram ainda não foi carregada.");
  return *g_api;
}

}  // namespace zf::telegram
