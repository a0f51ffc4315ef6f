#include "storage/rules_store.h"

#include <cstdio>
#include <map>

#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"

namespace zf::storage {

namespace {

std::string setting_in(ClosingConnection& conn, std::string_view key, std::string_view fallback = "") {
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?");
  stmt.bind(1, std::string(key));
  if (!stmt.executeStep()) return std::string(fallback);
  return stmt.getColumn(0).getString();
}

void write_setting_in(ClosingConnection& conn, std::string_view key, std::string_view value) {
  auto stmt = conn.prepare(
      "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  stmt.bind(1, std::string(key));
  stmt.bind(2, std::string(value));
  stmt.exec();
}

std::string clock_text(int minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
  return text;
}

std::optional<int> minute_of(const std::string& text) {
  int hours = 0, minutes = 0;
  char tail = 0;
  if (text.size() != 5 || std::sscanf(text.c_str(), "%2d:%2d%c", &hours, &minutes, &tail) != 2) return std::nullopt;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::vector<KeywordRuleRow> keyword_rules_in(ClosingConnection& conn) {
  std::vector<KeywordRuleRow> rows;
  std::map<std::string, std::size_t> at;
  auto rules = conn.prepare("SELECT keyword,exclusions,chats_limited FROM keyword_rules ORDER BY rowid");
  while (rules.executeStep()) {
    at[rules.getColumn(0).getString()] = rows.size();
    rows.push_back({rules.getColumn(0).getString(), rules.getColumn(1).getString(), rules.getColumn(2).getInt() != 0,
                    {}});
  }
  auto chats = conn.prepare("SELECT keyword,chat_id FROM keyword_chats ORDER BY keyword,chat_id");
  while (chats.executeStep()) {
    auto found = at.find(chats.getColumn(0).getString());
    if (found != at.end()) rows[found->second].chat_ids.push_back(chats.getColumn(1).getInt64());
  }
  return rows;
}

}  // namespace

MatchSettings match_settings() {
  ClosingConnection conn;
  MatchSettings settings;
  {
    auto keywords = conn.prepare("SELECT value FROM settings WHERE key=?");
    keywords.bind(1, std::string(kKeyword));
    if (keywords.executeStep()) settings.keywords = keywords.getColumn(0).getString();
  }
  settings.exclusions = setting_in(conn, kExclusionWords);
  settings.ignore_accents = setting_in(conn, kIgnoreAccents, kIgnoreAccentsDefault) == "1";
  settings.keyword_rules = keyword_rules_in(conn);
  return settings;
}

std::string global_exclusions() { return get_setting(kExclusionWords); }

std::vector<KeywordRuleRow> keyword_rules() {
  ClosingConnection conn;
  return keyword_rules_in(conn);
}

bool ignore_accents() { return get_setting(kIgnoreAccents, kIgnoreAccentsDefault) == "1"; }

std::optional<QuietHours> quiet_hours_of(const std::string& start_text, const std::string& end_text) {
  auto start = minute_of(start_text);
  auto end = minute_of(end_text);
  if (!start || !end || *start == *end) return std::nullopt;
  return QuietHours{*start, *end};
}

std::optional<QuietHours> quiet_hours() {
  ClosingConnection conn;
  return quiet_hours_of(setting_in(conn, kQuietHoursStart), setting_in(conn, kQuietHoursEnd));
}

std::vector<MutedSender> muted_senders() {
  ClosingConnection conn;
  return muted_senders(conn);
}

std::vector<MutedSender> muted_senders(ClosingConnection& conn) {
  std::vector<MutedSender> senders;
  auto stmt = conn.prepare("SELECT sender_id,name FROM muted_senders ORDER BY name COLLATE NOCASE,sender_id");
  while (stmt.executeStep()) senders.push_back({stmt.getColumn(0).getInt64(), stmt.getColumn(1).getString()});
  return senders;
}

bool sender_muted(std::int64_t sender_id) {
  ClosingConnection conn;
  auto stmt = conn.prepare("SELECT 1 FROM muted_senders WHERE sender_id=?");
  stmt.bind(1, static_cast<int64_t>(sender_id));
  return stmt.executeStep();
}

void save_rule_form(const RuleForm& form) {
  ClosingConnection conn;
  save_rule_form(conn, form);
}

RuleForm stored_rule_form(ClosingConnection& conn) {
  RuleForm form;
  form.exclusions = setting_in(conn, kExclusionWords);
  form.ignore_accents = setting_in(conn, kIgnoreAccents, kIgnoreAccentsDefault) == "1";
  form.quiet_hours = quiet_hours_of(setting_in(conn, kQuietHoursStart), setting_in(conn, kQuietHoursEnd));
  form.keyword_rules = keyword_rules_in(conn);
  return form;
}

void replace_muted_senders(ClosingConnection& conn, const std::vector<MutedSender>& senders) {
  conn.exec("DELETE FROM muted_senders");
  for (const MutedSender& sender : senders) {
    auto stmt = conn.prepare(
        "INSERT INTO muted_senders(sender_id,name) VALUES(?,?) ON CONFLICT(sender_id) DO UPDATE SET name=excluded.name");
    stmt.bind(1, static_cast<int64_t>(sender.sender_id));
    stmt.bind(2, sender.name);
    stmt.exec();
  }
}

void save_rule_form(ClosingConnection& conn, const RuleForm& form) {
  write_setting_in(conn, kExclusionWords, form.exclusions);
  write_setting_in(conn, kIgnoreAccents, form.ignore_accents ? "1" : "0");
  write_setting_in(conn, kQuietHoursStart, form.quiet_hours ? clock_text(form.quiet_hours->start_minute) : "");
  write_setting_in(conn, kQuietHoursEnd, form.quiet_hours ? clock_text(form.quiet_hours->end_minute) : "");
  conn.exec("DELETE FROM keyword_chats");
  conn.exec("DELETE FROM keyword_rules");
  for (const KeywordRuleRow& row : form.keyword_rules) {
    auto insert = conn.prepare(
        "INSERT INTO keyword_rules(keyword,exclusions,chats_limited) VALUES(?,?,?) "
        "ON CONFLICT(keyword) DO UPDATE SET exclusions=excluded.exclusions,chats_limited=excluded.chats_limited");
    insert.bind(1, row.keyword);
    insert.bind(2, row.exclusions);
    insert.bind(3, row.chats_limited ? 1 : 0);
    insert.exec();
    if (!row.chats_limited) continue;
    for (std::int64_t chat_id : row.chat_ids) {
      auto chat = conn.prepare(
          "INSERT OR IGNORE INTO keyword_chats(keyword,chat_id) "
          "SELECT ?,chat_id FROM chats WHERE chat_id=? AND selected=1");
      chat.bind(1, row.keyword);
      chat.bind(2, static_cast<int64_t>(chat_id));
      chat.exec();
    }
  }
  bump_rules_revision(conn);
}

void mute_sender(std::int64_t sender_id, const std::string& name) {
  ClosingConnection conn;
  auto stmt = conn.prepare(
      "INSERT INTO muted_senders(sender_id,name) VALUES(?,?) ON CONFLICT(sender_id) DO UPDATE SET name=excluded.name");
  stmt.bind(1, static_cast<int64_t>(sender_id));
  stmt.bind(2, name);
  stmt.exec();
}

std::optional<std::string> mute_alert_author(std::int64_t alert_id) {
  ClosingConnection conn;
  auto author = conn.prepare("SELECT author FROM occurrences WHERE id=? AND sender_id IS NOT NULL");
  author.bind(1, static_cast<int64_t>(alert_id));
  if (!author.executeStep()) return std::nullopt;
  std::string name = author.getColumn(0).getString();
  author.reset();
  auto stmt = conn.prepare(
      "INSERT INTO muted_senders(sender_id,name) SELECT sender_id,author FROM occurrences WHERE id=? "
      "AND sender_id IS NOT NULL ON CONFLICT(sender_id) DO UPDATE SET name=excluded.name");
  stmt.bind(1, static_cast<int64_t>(alert_id));
  stmt.exec();
  return name;
}

bool unmute_sender(std::int64_t sender_id) {
  ClosingConnection conn;
  auto stmt = conn.prepare("DELETE FROM muted_senders WHERE sender_id=?");
  stmt.bind(1, static_cast<int64_t>(sender_id));
  return stmt.exec() > 0;
}

std::string rules_revision() { return get_setting(kRulesRevision, "0"); }

void drop_unchosen_keyword_chats(ClosingConnection& conn) {
  if (conn.exec("DELETE FROM keyword_chats WHERE chat_id NOT IN (SELECT chat_id FROM chats WHERE selected=1)") > 0)
    bump_rules_revision(conn);
}

void bump_rules_revision(ClosingConnection& conn) {
  auto stmt = conn.prepare(
      "INSERT INTO settings(key,value) VALUES(?,'1') "
      "ON CONFLICT(key) DO UPDATE SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT)");
  stmt.bind(1, std::string(kRulesRevision));
  stmt.exec();
}

}  // namespace zf::storage
