// A backup is the restorable settings, the chosen chats and the account's
// handle as JSON, sealed with an HMAC under the backup secret so a file
// edited by hand is refused. A restore checks everything first (seal,
// version, every chat id) and then writes in one transaction: it applies
// whole or not at all.
#include "backup/backup_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <set>

#include "platform/json_text.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "platform/time_text.h"
#include "storage/backup_store.h"
#include "storage/settings_store.h"

namespace zf::backup {

namespace {

// Shared by every build that must read the same backups; overridable
// through ZELOR_BACKUP_SECRET rather than being the only possible key.
constexpr std::string_view kBuiltInSecret = "zelor-fenwa:backup:account-key:v001";
static_assert(kBuiltInSecret.size() == 35);

std::string identity() {
  std::string id = storage::account_user_id();
  if (id.empty()) throw BackupError("Confirme a conta do Telegram antes de usar o backup.");
  return id;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

std::optional<std::string> id_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> chat_id_of(const nlohmann::json& entry) {
  if (entry.is_number_integer() && !entry.is_number_unsigned()) return entry.get<std::int64_t>();
  if (entry.is_number_unsigned() && entry.get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int64_t>(entry.get<std::uint64_t>());
  if (!entry.is_string()) return std::nullopt;
  return platform::parse_whole_number(entry.get_ref<const std::string&>());
}

}  // namespace

std::string backup_secret(platform::Env& env) {
  auto configured = env.get_env("ZELOR_BACKUP_SECRET");
  return configured && !configured->empty() ? *configured : std::string(kBuiltInSecret);
}

std::string canonical_text(const nlohmann::json& payload) {
  // nlohmann::json keeps object members in a std::map: sorted by their UTF-8
  // bytes, which is code-point order.
  return payload.dump(-1, ' ', false);
}

std::string signature(const nlohmann::json& payload, std::string_view identity, std::string_view secret) {
  std::string account_key = hmac_sha256(secret, identity);
  return platform::hex(hmac_sha256(account_key, canonical_text(payload)));
}

std::string create_backup(platform::Env& env) {
  std::string account = identity();
  storage::BackupContent content = storage::read_backup_content();
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  for (const auto& [key, value] : content.settings) settings[key] = value;
  nlohmann::ordered_json chats = content.chosen_chats;
  nlohmann::ordered_json payload = {
      {"version", BACKUP_VERSION},
      {"created_at", platform::iso_utc(env.wall_now())},
      {"telegram_user_id", account},
      {"telegram_username", content.account_handle},
      {"settings", settings},
      {"selected_chats", chats},
  };
  // A stored value that is not UTF-8 (written before the forms repaired
  // their fields, or by hand) is written with U+FFFD instead of failing the
  // download; the signature covers the text as written, so it restores.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string sig = signature(nlohmann::json::parse(payload.dump(-1, ' ', false, kReplace)), account, backup_secret(env));
  nlohmann::ordered_json document = {{"payload", payload}, {"signature", sig}};
  return document.dump(2, ' ', false, kReplace);
}

void restore_backup(platform::Env& env, std::string_view raw) {
  std::string account = identity();

  nlohmann::json document = platform::parse(raw);
  if (!document.is_object() || !document.contains("payload") || !document.contains("signature") ||
      !document["payload"].is_object())
    throw BackupError("Arquivo de backup inválido ou danificado.");
  const nlohmann::json& payload = document["payload"];

  if (!payload.contains("version") || payload["version"].is_boolean() || payload["version"] != BACKUP_VERSION)
    throw BackupError("Esta versão de backup não é compatível.");

  std::optional<std::string> owner;
  if (payload.contains("telegram_user_id")) owner = id_text(payload["telegram_user_id"]);
  if (!owner || *owner != account) throw BackupError("Este backup pertence a outra conta do Telegram.");

  const nlohmann::json& given = document["signature"];
  std::string expected = signature(payload, account, backup_secret(env));
  if (!given.is_string() || given.get_ref<const std::string&>().size() != expected.size() ||
      CRYPTO_memcmp(given.get_ref<const std::string&>().data(), expected.data(), expected.size()) != 0)
    throw BackupError("A assinatura do backup é inválida; nenhum dado foi alterado.");

  nlohmann::json settings = payload.value("settings", nlohmann::json::object());
  nlohmann::json chats = payload.value("selected_chats", nlohmann::json::array());
  if (!settings.is_object() || !chats.is_array()) throw BackupError("O conteúdo do backup é inválido.");

  storage::SettingValues values;
  for (const auto& [key, value] : settings.items())
    if (storage::is_restorable_key(key) && value.is_string()) values.emplace_back(key, value.get<std::string>());
  // Every chat id is read before anything is written: a bad one changes
  // nothing.
  std::set<std::int64_t> chosen;
  for (const nlohmann::json& entry : chats) {
    auto chat_id = chat_id_of(entry);
    if (!chat_id) throw BackupError("O conteúdo do backup é inválido.");
    chosen.insert(*chat_id);
  }
  storage::restore_configuration(values, chosen);
}

std::string create_backup() { return create_backup(platform::Env::real()); }

void restore_backup(std::string_view raw) { restore_backup(platform::Env::real(), raw); }

}  // namespace zf::backup
