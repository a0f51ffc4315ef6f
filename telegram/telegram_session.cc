#include "telegram/telegram_session.h"

#include "platform/paths.h"
#include "platform/release.h"

namespace zf::telegram {

std::filesystem::path session_dir() { return platform::data_dir() / SESSION_NAME; }

ClientOptions session_options(platform::Env& env, std::int64_t api_id, std::string api_hash) {
  ClientOptions options;
  options.session_dir = session_dir();
  options.api_id = api_id;
  options.api_hash = std::move(api_hash);
  options.application_version = platform::app_version();
  options.device_model = std::string(platform::APP_NAME);
  options.offline = env.get_env("ZELOR_TELEGRAM_OFFLINE").value_or("") == "1";
  return options;
}

}  // namespace zf::telegram
