#include "backup/backup_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "platform/json_text.h"
#include "storage/storage.h"
#include "platform/platform.h"
#include "system/update_service.h"

namespace zf::backup_service {

namespace {

// Shared by every build that must read the same backups; overridable
// through ZELOR_BACKUP_SECRET rather than being the only possible key.
constexpr std::string_view kBuiltInSecret = "zelor-fenwa:backup:account-key:v001";
static_assert(kBuiltInSecret.size() == 35);

constexpr const char* kRestorable[] = {"keyword", "bot_token", "bot_chat_id"};

bool restorable(std::string_view key) {
  for (const char* name : kRestorable)
    if (key == name) return true;
  return false;
}

std::string identity() {
  std::string id = storage::get_setting("telegram_user_id");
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

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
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
  std::string text = entry.get<std::string>();
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
  std::size_t used = 0;
  try {
    std::int64_t number = std::stoll(text, &used, 10);
    if (used != text.size()) return std::nullopt;
    return number;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string backup_secret() {
  auto configured = platform::get_env("ZELOR_BACKUP_SECRET");
  return configured && !configured->empty() ? *configured : std::string(kBuiltInSecret);
}

std::string canonical_text(const nlohmann::json& payload) {
  // nlohmann::json keeps object members in a std::map: sorted by their UTF-8
  // bytes, which is code-point order.
  return payload.dump(-1, ' ', false);
}

std::string signature(const nlohmann::json& payload, std::string_view identity, std::string_view secret) {
  std::string account_key = hmac_sha256(secret, identity);
  return hex(hmac_sha256(account_key, canonical_text(payload)));
}

std::string create_backup() {
  std::string account = identity();
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  nlohmann::ordered_json chats = nlohmann::ordered_json::array();
  {
    storage::ClosingConnection db;
    auto rows = db.prepare("SELECT key,value FROM settings");
    while (rows.executeStep()) {
      std::string key = rows.getColumn(0).getString();
      if (restorable(key)) settings[key] = rows.getColumn(1).getString();
    }
    auto selected = db.prepare("SELECT chat_id FROM chats WHERE selected=1");
    while (selected.executeStep()) chats.push_back(selected.getColumn(0).getInt64());
  }
  nlohmann::ordered_json payload = {
      {"version", BACKUP_VERSION},
      {"created_at", update_service::iso_utc(std::chrono::system_clock::now())},
      {"telegram_user_id", account},
      {"telegram_username", storage::get_setting("telegram_username")},
      {"settings", settings},
      {"selected_chats", chats},
  };
  // A stored value that is not UTF-8 (written before the forms repaired
  // their fields, or by hand) is written with U+FFFD instead of failing the
  // download; the signature covers the text as written, so it restores.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string sig = signature(nlohmann::json::parse(payload.dump(-1, ' ', false, kReplace)), account, backup_secret());
  nlohmann::ordered_json document = {{"payload", payload}, {"signature", sig}};
  return document.dump(2, ' ', false, kReplace);
}

void restore_backup(std::string_view raw) {
  std::string account = identity();

  nlohmann::json document = json_text::parse(raw);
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
  std::string expected = signature(payload, account, backup_secret());
  if (!given.is_string() || given.get_ref<const std::string&>().size() != expected.size() ||
      CRYPTO_memcmp(given.get_ref<const std::string&>().data(), expected.data(), expected.size()) != 0)
    throw BackupError("A assinatura do backup é inválida; nenhum dado foi alterado.");

  nlohmann::json settings = payload.value("settings", nlohmann::json::object());
  nlohmann::json chats = payload.value("selected_chats", nlohmann::json::array());
  if (!settings.is_object() || !chats.is_array()) throw BackupError("O conteúdo do backup é inválido.");

  storage::ClosingConnection db;
  for (const auto& [key, value] : settings.items()) {
    if (!restorable(key) || !value.is_string()) continue;
    auto upsert = db.prepare(
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    upsert.bind(1, key);
    upsert.bind(2, value.get<std::string>());
    upsert.exec();
  }
  db.exec("UPDATE chats SET selected=0");
  for (const nlohmann::json& entry : chats) {
    auto chat_id = chat_id_of(entry);
    // Thrown inside the block: the whole restore is rolled back.
    if (!chat_id) throw BackupError("O conteúdo do backup é inválido.");
    auto select = db.prepare("UPDATE chats SET selected=1 WHERE chat_id=?");
    select.bind(1, *chat_id);
    select.exec();
  }
}

}  // namespace zf::backup_service
