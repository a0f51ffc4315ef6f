#include "telegram/tdjson_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "platform/paths.h"
#include "platform/platform.h"
#include "telegram/telegram_errors.h"

namespace zf::telegram {

namespace fs = std::filesystem;

const char* tdjson_file_name() {
#if defined(_WIN32)
  return "tdjson.dll";
#elif defined(__APPLE__)
  return "libtdjson.dylib";
#else
  return "libtdjson.so";
#endif
}

std::vector<fs::path> tdjson_candidates() {
  if (auto explicit_path = platform::get_env("ZELOR_TDJSON_PATH"); explicit_path && !explicit_path->empty())
    return {fs::path(*explicit_path)};
  std::vector<fs::path> candidates;
  candidates.push_back(platform::executable_path().parent_path() / tdjson_file_name());
  candidates.push_back(app_paths::resource_dir() / tdjson_file_name());
  if (!app_paths::frozen()) {
#if defined(__linux__) && defined(__x86_64__)
    candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / "node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so");
#elif defined(__linux__) && defined(__aarch64__)
    candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / "node_modules/@prebuilt-tdlib/linux-arm64-glibc/libtdjson.so");
#elif defined(__APPLE__) && defined(__aarch64__)
    candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / "node_modules/@prebuilt-tdlib/darwin-arm64/libtdjson.dylib");
#elif defined(__APPLE__)
    candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / "node_modules/@prebuilt-tdlib/darwin-x64/libtdjson.dylib");
#elif defined(_WIN32)
    candidates.push_back(fs::path(ZELOR_SOURCE_DIR) / "node_modules/@prebuilt-tdlib/win32-x64/tdjson.dll");
#endif
  }
  return candidates;
}

TdjsonApi load_tdjson(const std::vector<fs::path>& candidates) {
  std::string tried;
  for (const auto& path : candidates) {
    if (!tried.empty()) tried += "; ";
    tried += path.string();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      tried += " (not found)";
      continue;
    }
    // Never closed: TDLib's threads live until the process ends.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      tried += std::string(" (") + (why ? why : "cannot be opened") + ")";
      continue;
    }
    TdjsonApi api;
    api.create_client_id = reinterpret_cast<int (*)()>(dlsym(handle, "td_create_client_id"));
    api.send = reinterpret_cast<void (*)(int, const char*)>(dlsym(handle, "td_send"));
    api.receive = reinterpret_cast<const char* (*)(double)>(dlsym(handle, "td_receive"));
    api.execute = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "td_execute"));
    if (api.create_client_id && api.send && api.receive && api.execute) return api;
    tried += " (entry points missing)";
  }
  throw TelegramError(ErrorKind::kLibraryMissing,
                      "A biblioteca do Telegram (" + std::string(tdjson_file_name()) +
                          ") não pôde ser carregada. Procurada em: " + tried);
}

const TdjsonApi& tdjson() {
  static std::mutex mutex;
  static std::optional<TdjsonApi> api;
  std::lock_guard lock(mutex);
  if (!api) api = load_tdjson(tdjson_candidates());
  return *api;
}

}  // namespace zf::telegram
