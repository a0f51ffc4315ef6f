#include "monitor/monitor_config.h"

#include <algorithm>
#include <charconv>

#include "platform/paths.h"
#include "platform/env_file.h"
#include "storage/settings_keys.h"
#include "storage/storage.h"
#include "platform/platform.h"

namespace zf::monitor {

std::string trim_blanks(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

namespace {

std::string env(const std::string& name) { return platform::get_env(name).value_or(""); }

}  // namespace

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  std::string trimmed = trim_blanks(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::nullopt;  // one sign only
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Config load_config() {
  load_env_file(app_paths::data_dir() / ".env");
  std::string setting_api_id = storage::get_setting(settings::kTelegramApiId);
  std::string setting_api_hash = storage::get_setting(settings::kTelegramApiHash);

  std::string missing;
  if (setting_api_id.empty() && env("TELEGRAM_API_ID").empty()) missing = "TELEGRAM_API_ID";
  if (setting_api_hash.empty() && env("TELEGRAM_API_HASH").empty())
    missing += std::string(missing.empty() ? "" : ", ") + "TELEGRAM_API_HASH";
  if (!missing.empty()) throw MonitorStop("Faltam configurações no arquivo .env: " + missing);

  std::string target = trim_blanks(env("TARGET_CHAT_ID"));
  auto mode_variable = platform::get_env("NOTIFICATION_MODE");
  std::string mode = trim_blanks(mode_variable.value_or("ambos"));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mode != "ambos" && mode != "salvos" && mode != "desktop")
    throw MonitorStop("NOTIFICATION_MODE deve ser: salvos, desktop ou ambos");

  Config config;
  auto api_id = parse_whole_number(setting_api_id.empty() ? env("TELEGRAM_API_ID") : setting_api_id);
  std::optional<std::int64_t> target_id;
  if (!target.empty()) target_id = parse_whole_number(target);
  if (!api_id || (!target.empty() && !target_id))
    throw MonitorStop("TELEGRAM_API_ID e TARGET_CHAT_ID devem conter apenas números");
  config.api_id = *api_id;
  config.target_chat_id = target_id;

  std::string keyword = storage::get_setting(settings::kKeyword);
  config.keyword = keyword.empty() ? trim_blanks(env("KEYWORD")) : keyword;
  config.api_hash = trim_blanks(setting_api_hash.empty() ? env("TELEGRAM_API_HASH") : setting_api_hash);
  std::string phone = storage::get_setting(settings::kTelegramPhone);
  if (phone.empty()) phone = trim_blanks(env("TELEGRAM_PHONE"));
  if (!phone.empty()) config.phone = phone;
  config.notification_mode = mode;
  return config;
}

}  // namespace zf::monitor
