/*
 * Merges stored settings and environment variables into one Config. Checks run in a fixed order:
 * absent credentials, then the notification mode, then the numeric ids. The first that fails
 * throws MonitorStop, so a caller never receives a half-filled Config.
 */
#include "monitor/monitor_config.h"

#include "platform/env_file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "storage/settings_store.h"

namespace zf::monitor {

Config load_config(platform::Env& env_seam) {
  auto env = [&](const std::string& name) { return env_seam.get_env(name).value_or(""); };
  // Must precede every env() lookup below, or values present only in the file would count as
  // missing.
  platform::load_env_file(platform::data_dir() / ".env");
  const storage::Credentials saved = storage::stored_credentials();
  const std::string& setting_api_id = saved.api_id;
  const std::string& setting_api_hash = saved.api_hash;

  // Collects both names before throwing, so one message can read "TELEGRAM_API_ID,
  // TELEGRAM_API_HASH".
  std::string missing;
  if (setting_api_id.empty() && env("TELEGRAM_API_ID").empty()) missing = "TELEGRAM_API_ID";
  if (setting_api_hash.empty() && env("TELEGRAM_API_HASH").empty())
    missing += std::string(missing.empty() ? "" : ", ") + "TELEGRAM_API_HASH";
  if (!missing.empty()) throw MonitorStop("Faltam configurações no arquivo .env: " + missing);

  std::string target = platform::trim(env("TARGET_CHAT_ID"));
  // The default covers only an unset variable; a blank value is refused below.
  std::string mode = platform::ascii_lower(platform::trim(env_seam.get_env("NOTIFICATION_MODE").value_or("ambos")));
  if (mode != "ambos" && mode != "salvos" && mode != "desktop")
    throw MonitorStop("NOTIFICATION_MODE deve ser: salvos, desktop ou ambos");

  Config config;
  auto api_id = platform::parse_whole_number(setting_api_id.empty() ? env("TELEGRAM_API_ID") : setting_api_id);
  std::optional<std::int64_t> target_id;
  if (!target.empty()) target_id = platform::parse_whole_number(target);
  // An empty target is valid and stays nullopt; a non-empty one must parse. This check also makes
  // dereferencing api_id safe.
  if (!api_id || (!target.empty() && !target_id))
    throw MonitorStop("TELEGRAM_API_ID e TARGET_CHAT_ID devem conter apenas números");
  config.api_id = *api_id;
  config.target_chat_id = target_id;

  std::string keyword = storage::keywords();
  config.keyword = keyword.empty() ? platform::trim(env("KEYWORD")) : keyword;
  config.api_hash = platform::trim(setting_api_hash.empty() ? env("TELEGRAM_API_HASH") : setting_api_hash);
  std::string phone = saved.phone;
  if (phone.empty()) phone = platform::trim(env("TELEGRAM_PHONE"));
  // Without a phone the field stays nullopt, not an empty string.
  if (!phone.empty()) config.phone = phone;
  config.notification_mode = mode;
  return config;
}

}  // namespace zf::monitor
