// A backup is the restorable settings, the chosen chats, the alert rules
// (member "rules", absent from backups made before the rules existed, which
// then leave the stored rules alone) and the account's handle as JSON, sealed with an HMAC under the backup secret so a file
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
#include "alerts/alert_rules.h"
#include "alerts/keyword_matcher.h"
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

nlohmann::ordered_json rules_json(const storage::BackupContent& content) {
  nlohmann::ordered_json keywords = nlohmann::ordered_json::array();
  for (const storage::KeywordRuleRow& row : content.rules.keyword_rules)
    keywords.push_back({{"keyword", row.keyword},
                        {"exclusions", row.exclusions},
                        {"chats_limited", row.chats_limited},
                        {"chat_ids", row.chat_ids}});
  nlohmann::ordered_json muted = nlohmann::ordered_json::array();
  for (const storage::MutedSender& sender : content.muted)
    muted.push_back({{"sender_id", sender.sender_id}, {"name", sender.name}});
  nlohmann::ordered_json quiet;  // null: none
  if (const auto& hours = content.rules.quiet_hours)
    quiet = {{"start", alerts::clock_text(hours->start_minute)}, {"end", alerts::clock_text(hours->end_minute)}};
  return {{"exclusions", content.rules.exclusions},
          {"ignore_accents", content.rules.ignore_accents},
          {"quiet_hours", quiet},
          {"keywords", keywords},
          {"muted_senders", muted}};
}

[[noreturn]] void invalid_content() { throw BackupError("O conteúdo do backup é inválido."); }

std::string text_member(const nlohmann::json& object, const char* name) {
  if (!object.contains(name)) return "";
  if (!object[name].is_string()) invalid_content();
  return object[name].get<std::string>();
}

// Words as the rule form refuses them: a refused pattern names itself.
void check_words(const std::string& text) {
  for (const std::string& word : alerts::rule_keywords(text))
    if (auto notice = alerts::keyword_refusal(word)) throw BackupError(*notice);
}

storage::BackupRules read_rules(const nlohmann::json& rules) {
  if (!rules.is_object()) invalid_content();
  storage::BackupRules read;
  read.rules.exclusions = text_member(rules, "exclusions");
  check_words(read.rules.exclusions);
  if (rules.contains("ignore_accents")) {
    if (!rules["ignore_accents"].is_boolean()) invalid_content();
    read.rules.ignore_accents = rules["ignore_accents"].get<bool>();
  }
  if (rules.contains("quiet_hours") && !rules["quiet_hours"].is_null()) {
    const nlohmann::json& quiet = rules["quiet_hours"];
    if (!quiet.is_object()) invalid_content();
    auto start = alerts::clock_minute(text_member(quiet, "start"));
    auto end = alerts::clock_minute(text_member(quiet, "end"));
    if (!start || !end || *start == *end) invalid_content();
    read.rules.quiet_hours = storage::QuietHours{*start, *end};
  }
  const nlohmann::json keywords = rules.value("keywords", nlohmann::json::array());
  if (!keywords.is_array()) invalid_content();
  for (const nlohmann::json& entry : keywords) {
    if (!entry.is_object()) invalid_content();
    storage::KeywordRuleRow row;
    row.keyword = text_member(entry, "keyword");
    row.exclusions = text_member(entry, "exclusions");
    check_words(row.exclusions);
    if (entry.contains("chats_limited")) {
      if (!entry["chats_limited"].is_boolean()) invalid_content();
      row.chats_limited = entry["chats_limited"].get<bool>();
    }
    const nlohmann::json chats = entry.value("chat_ids", nlohmann::json::array());
    if (!chats.is_array()) invalid_content();
    for (const nlohmann::json& chat : chats) {
      auto id = chat_id_of(chat);
      if (!id) invalid_content();
      row.chat_ids.push_back(*id);
    }
    if (row.keyword.empty()) invalid_content();
    read.rules.keyword_rules.push_back(std::move(row));
  }
  const nlohmann::json muted = rules.value("muted_senders", nlohmann::json::array());
  if (!muted.is_array()) invalid_content();
  for (const nlohmann::json& entry : muted) {
    if (!entry.is_object() || !entry.contains("sender_id")) invalid_content();
    auto id = chat_id_of(entry["sender_id"]);
    if (!id) invalid_content();
    read.muted.push_back({*id, text_member(entry, "name")});
  }
  return read;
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
      {"rules", rules_json(content)},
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
  std::optional<storage::BackupRules> rules;
  if (payload.contains("rules")) rules = read_rules(payload["rules"]);
  storage::restore_configuration(values, chosen, rules);
}

}  // namespace zf::backup
