// The alert rules beside the keywords: words that cancel an alert (for all
// keywords, and per keyword), the chats a keyword is limited to, the muted
// senders, the accent switch and the quiet hours. Every write of a rule the
// matcher reads also moves the rules revision in the same transaction, and a
// trigger moves it with every write of the keyword setting (whoever writes
// it), so the monitor reads one value per message and rebuilds its matcher
// when, and only when, something changed. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zf::storage {

class ClosingConnection;

// One keyword's own rules; a keyword without a row has none.
struct KeywordRuleRow {
  std::string keyword;     // as configured
  std::string exclusions;  // as typed: words separated like the keywords
  // True: only `chat_ids` (chosen chats only; empty once none is left).
  // False: every chosen chat.
  bool chats_limited = false;
  std::vector<std::int64_t> chat_ids;  // ascending
};

struct MutedSender {
  std::int64_t sender_id = 0;  // Telegram's id of the user or chat
  std::string name;            // for display only
};

// Minutes after local midnight, [start, end); the window crosses midnight
// when end < start.
struct QuietHours {
  int start_minute = 0;
  int end_minute = 0;
};

// The quiet hours of the two stored "HH:MM" texts; absent when either is
// not a time or both are the same.
std::optional<QuietHours> quiet_hours_of(const std::string& start, const std::string& end);

// What the matcher is built from, read on one connection.
struct MatchSettings {
  std::optional<std::string> keywords;  // the keyword setting; absent when it has no row
  std::string exclusions;  // global, as typed
  std::vector<KeywordRuleRow> keyword_rules;
  bool ignore_accents = false;
};
MatchSettings match_settings();

std::string global_exclusions();
std::vector<KeywordRuleRow> keyword_rules();
bool ignore_accents();
std::optional<QuietHours> quiet_hours();
std::vector<MutedSender> muted_senders();  // by name
bool sender_muted(std::int64_t sender_id);

// The whole "Palavras e grupos" rule form, written in one transaction:
// the global exclusions, the accent switch, the quiet hours (absent: off)
// and exactly the keyword rows of `keyword_rules` (each keyword's chats
// limited to its chosen ones). Chats not chosen are dropped from the lists.
struct RuleForm {
  std::string exclusions;
  bool ignore_accents = false;
  std::optional<QuietHours> quiet_hours;
  std::vector<KeywordRuleRow> keyword_rules;
};
void save_rule_form(const RuleForm& form);
// The same inside the caller's block, which commits or rolls it back.
void save_rule_form(ClosingConnection& conn, const RuleForm& form);
// The form as stored now, on the caller's connection.
RuleForm stored_rule_form(ClosingConnection& conn);
// Exactly `senders` muted, inside the caller's block.
void replace_muted_senders(ClosingConnection& conn, const std::vector<MutedSender>& senders);
std::vector<MutedSender> muted_senders(ClosingConnection& conn);

// Stores or renames; a second mute of the same sender keeps one row.
void mute_sender(std::int64_t sender_id, const std::string& name);
// Mutes the sender of a stored alert under the alert's author name, in one
// statement; the name, or absent when the alert is gone or has no sender.
std::optional<std::string> mute_alert_author(std::int64_t alert_id);
// False when the sender was not muted.
bool unmute_sender(std::int64_t sender_id);

// What the hot read of every message compares: changes on every rule write.
std::string rules_revision();

// Inside the caller's block: every keyword list loses the chats not chosen.
void drop_unchosen_keyword_chats(ClosingConnection& conn);
// Moves the revision inside the caller's block.
void bump_rules_revision(ClosingConnection& conn);

}  // namespace zf::storage
