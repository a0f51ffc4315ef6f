// The rules beside the keywords: how lists with patterns split, the quiet
// hours' window, the store of the rules, and one message through the
// pipeline under each rule (a fake Telegram port, recorded channels, the
// FakeEnv clock in a fixed local time zone).
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/alert_rules.h"
#include "monitor/pipeline.h"
#include "monitor/message_rules.h"
#include "storage/alert_store.h"
#include "storage/chats_store.h"
#include "storage/rules_store.h"
#include "storage/settings_keys.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "tests/fake_env.h"
#include "tests/local_time_zone.h"
#include "tests/test_support.h"

namespace zf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int64_t kGroup = -1001000000001;
constexpr std::int64_t kOther = -1001000000002;
constexpr std::int64_t kGone = -1001000000003;

TEST(RuleKeywords, PatternsStayWholeAcrossSeparators) {
  struct Case {
    const char* configured;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"bug, pix", {"bug", "pix"}},
      {"/a{1,3}b/, pix", {"/a{1,3}b/", "pix"}},
      {"  /iphone ?1[45]( pro)?/ ;erro\n/x;y/", {"/iphone ?1[45]( pro)?/", "erro", "/x;y/"}},
      {"/sem fim, pix", {"/sem fim", "pix"}},  // never closed: split as words
      {"a/b/c, //", {"a/b/c", "//"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(alerts::rule_keywords(c.configured), c.items) << c.configured;
}

TEST(QuietWindow, InsideOutsideAndAcrossMidnight) {
  struct Case {
    const char* start;
    const char* end;
    const char* at;
    bool quiet;
  };
  const Case cases[] = {
      {"23:00", "07:00", "23:00", true},  {"23:00", "07:00", "03:15", true},  {"23:00", "07:00", "06:59", true},
      {"23:00", "07:00", "07:00", false}, {"23:00", "07:00", "12:00", false}, {"23:00", "07:00", "22:59", false},
      {"12:00", "14:00", "12:30", true},  {"12:00", "14:00", "14:00", false}, {"12:00", "14:00", "11:59", false},
      {"08:00", "08:00", "08:00", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(alerts::in_quiet_window(*alerts::clock_minute(c.start), *alerts::clock_minute(c.end),
                                      *alerts::clock_minute(c.at)),
              c.quiet)
        << c.start << "-" << c.end << " at " << c.at;
  for (const char* bad : {"24:00", "7:00", "07:60", "ab:cd", "07:00 ", ""})
    EXPECT_FALSE(alerts::clock_minute(bad)) << bad;
  EXPECT_EQ(alerts::clock_text(7 * 60 + 5), "07:05");
}

class RulesStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_env("ZELOR_DB_PATH", dir_.path() / "monitor_bug.db");
    storage::reset_db_path_for_testing();
    storage::init_db();
    auto conn = storage::connect();
    for (std::int64_t id : {kGroup, kOther, kGone})
      conn.exec("INSERT INTO chats(chat_id,name,kind,selected) VALUES(" + std::to_string(id) + ",'g" +
                std::to_string(-id % 10) + "','grupo',1)");
  }
  testing::TempDir dir_;
};

TEST_F(RulesStore, TheRuleFormIsStoredWholeAndChatsNoLongerChosenDropOut) {
  const std::string before = storage::rules_revision();
  storage::save_rule_form({.exclusions = "sorteio",
                           .ignore_accents = true,
                           .quiet_hours = storage::QuietHours{23 * 60, 7 * 60},
                           .keyword_rules = {{"pix", "patrocinado", true, {kGroup, kGone}},
                                             {"bug", "", true, {kOther}}}});
  EXPECT_NE(storage::rules_revision(), before);
  const storage::MatchSettings stored = storage::match_settings();
  EXPECT_EQ(stored.exclusions, "sorteio");
  EXPECT_TRUE(stored.ignore_accents);
  ASSERT_EQ(stored.keyword_rules.size(), 2u);
  EXPECT_EQ(stored.keyword_rules[0].keyword, "pix");
  EXPECT_EQ(stored.keyword_rules[0].exclusions, "patrocinado");
  EXPECT_THAT(stored.keyword_rules[0].chat_ids, ElementsAre(kGone, kGroup));
  ASSERT_TRUE(storage::quiet_hours());
  EXPECT_EQ(storage::quiet_hours()->start_minute, 23 * 60);

  const std::string saved = storage::rules_revision();
  storage::replace_chosen_chats({kGroup});
  EXPECT_NE(storage::rules_revision(), saved);
  const storage::MatchSettings after = storage::match_settings();
  EXPECT_THAT(after.keyword_rules[0].chat_ids, ElementsAre(kGroup));
  EXPECT_TRUE(after.keyword_rules[1].chats_limited);
  EXPECT_TRUE(after.keyword_rules[1].chat_ids.empty());  // limited to none: it alerts nowhere

  // No rules at all: the quiet hours off, nothing limited.
  storage::save_rule_form({});
  EXPECT_FALSE(storage::quiet_hours());
  EXPECT_TRUE(storage::match_settings().keyword_rules.empty());
}

TEST_F(RulesStore, MutedSendersAreKeptByIdAndNamedForDisplay) {
  storage::save_occurrence({kGroup, 1, "g1", "Bruno Bot", "pix", "pix", {}, {}, {}, 777, "pix"});
  storage::save_occurrence({kGroup, 2, "g1", "Sem id", "pix", "pix"});
  auto conn = storage::connect();
  auto ids = conn.prepare("SELECT id FROM occurrences ORDER BY message_id");
  ASSERT_TRUE(ids.executeStep());
  const std::int64_t first = ids.getColumn(0).getInt64();
  ASSERT_TRUE(ids.executeStep());
  const std::int64_t second = ids.getColumn(0).getInt64();
  ids.reset();

  EXPECT_EQ(storage::mute_alert_author(first), "Bruno Bot");
  EXPECT_EQ(storage::mute_alert_author(second), std::nullopt);
  EXPECT_EQ(storage::mute_alert_author(first + 100), std::nullopt);
  storage::mute_sender(-100500, "Canal de Ofertas");
  EXPECT_TRUE(storage::sender_muted(777));
  EXPECT_FALSE(storage::sender_muted(778));
  const auto muted = storage::muted_senders();
  ASSERT_EQ(muted.size(), 2u);
  EXPECT_EQ(muted[0].name, "Bruno Bot");
  EXPECT_EQ(muted[1].sender_id, -100500);
  EXPECT_TRUE(storage::unmute_sender(777));
  EXPECT_FALSE(storage::unmute_sender(777));
  EXPECT_FALSE(storage::sender_muted(777));
}

// A port that names every chat and sender and records Saved Messages.
class RecordingPort : public monitor::TelegramPort {
 public:
  telegram::MessageChat chat(const telegram::Message&) override { return {"Promoções", std::nullopt}; }
  telegram::MessageSender sender(const telegram::Message&) override { return {"Ana", std::nullopt, std::nullopt}; }
  void send_to_saved_messages(const std::string& text, std::chrono::milliseconds) override { saved.push_back(text); }
  std::vector<std::string> saved;
};

class RulesPipeline : public RulesStore {
 protected:
  void SetUp() override {
    RulesStore::SetUp();
    testing::use_local_time_zone("BRT3");
    storage::set_setting(storage::kBotToken, "123456:TESTTOKEN");
    storage::set_setting(storage::kBotChatId, "424242");
    storage::set_setting(storage::kKeyword, "pix, /iphone ?1[45]( pro)?/, bug");
    channels_.send_bot = [this](const std::string&, const std::string&, const std::string& text, bool silent) {
      bot_.push_back({text, silent});
    };
    channels_.desktop = [this](const std::string& title, const std::string&) {
      desktop_.push_back(title);
      return true;
    };
    config_.notification_mode = "ambos";
    at_local("12:00");
  }
  // The FakeEnv's wall clock at this local time (UTC-3) on 2026-01-02.
  void at_local(const char* clock) {
    const int minute = *alerts::clock_minute(clock);
    env_.set_wall(std::chrono::system_clock::from_time_t(1767312000 + (minute + 180) * 60));
  }
  // One message through a pipeline; the stored keyword, or "" when none.
  std::string handle(monitor::Pipeline& pipeline, const std::string& text, std::int64_t chat = kGroup,
                     std::int64_t sender = 501) {
    telegram::Message message;
    message.chat_id = chat;
    message.id = ++next_id_ << 20;
    message.date = 1767312000;
    message.text = text;
    message.sender_kind = telegram::Message::SenderKind::kUser;
    message.sender_id = sender;
    pipeline.process_message(message);
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT keyword,matched_text,delivery_status,delivery_details FROM occurrences "
                             "WHERE chat_id=? AND message_id=?");
    stmt.bind(1, static_cast<int64_t>(chat));
    stmt.bind(2, static_cast<int64_t>(next_id_));
    if (!stmt.executeStep()) return "";
    matched_ = stmt.getColumn(1).isNull() ? "" : stmt.getColumn(1).getString();
    status_ = stmt.getColumn(2).getString();
    details_ = stmt.getColumn(3).getString();
    return stmt.getColumn(0).getString();
  }
  std::string handle(const std::string& text, std::int64_t chat = kGroup, std::int64_t sender = 501) {
    monitor::Pipeline pipeline(port_, config_, channels_, monitor::Timing{}, env_, out_);
    return handle(pipeline, text, chat, sender);
  }

  testing::FakeEnv env_;
  RecordingPort port_;
  monitor::Config config_;
  monitor::Channels channels_;
  std::ostringstream out_;
  std::vector<std::pair<std::string, bool>> bot_;
  std::vector<std::string> desktop_;
  std::int64_t next_id_ = 0;
  std::string matched_, status_, details_;
};

TEST_F(RulesPipeline, EachRuleLetsThroughOrHoldsBack) {
  storage::save_rule_form({.exclusions = "sorteio",
                           .keyword_rules = {{"pix", "patrocinado", true, {kGroup}}, {"bug", "", false, {}}}});
  storage::mute_sender(666, "Robô de ofertas");
  struct Case {
    const char* text;
    std::int64_t chat;
    std::int64_t sender;
    const char* keyword;  // "" when no alert
  };
  const Case cases[] = {
      {"pix na conta", kGroup, 501, "pix"},
      {"pix no sorteio", kGroup, 501, ""},                   // a global exclusion beats every keyword
      {"bug no sorteio", kGroup, 501, ""},
      {"pix patrocinado", kGroup, 501, ""},                  // the keyword's own exclusion
      {"bug patrocinado", kGroup, 501, "bug"},               // ...is that keyword's only
      {"pix na conta", kOther, 501, ""},                     // outside the keyword's chats
      {"bug no app", kOther, 501, "bug"},                    // every chosen chat
      {"pix na conta", kGroup, 666, ""},                     // a muted sender
      {"vendo iPhone 15 Pro novo", kGroup, 501, "/iphone ?1[45]( pro)?/"},
  };
  for (const Case& c : cases) EXPECT_EQ(handle(c.text, c.chat, c.sender), c.keyword) << c.text;
  EXPECT_EQ(matched_, "iPhone 15 Pro");
  ASSERT_FALSE(bot_.empty());
  EXPECT_THAT(bot_.back().first, HasSubstr("IPHONE 15 PRO detectado"));  // the alert names the matched text
  EXPECT_EQ(bot_.size(), 4u);
}

TEST_F(RulesPipeline, TheMatcherIsRebuiltOnlyWhenTheConfigurationChanges) {
  // A pattern stored before the dashboard refused such: left out, the rest
  // applies, and the notice comes once per build.
  storage::set_setting(storage::kKeyword, "/(/, pix");
  monitor::Pipeline pipeline(port_, config_, channels_, monitor::Timing{}, env_, out_);
  EXPECT_EQ(handle(pipeline, "pix um"), "pix");
  EXPECT_EQ(handle(pipeline, "nada aqui"), "");
  EXPECT_EQ(handle(pipeline, "pix dois"), "pix");
  auto notices = [&] {
    std::size_t count = 0;
    for (std::size_t at = out_.str().find("Regra ignorada"); at != std::string::npos;
         at = out_.str().find("Regra ignorada", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(notices(), 1u);
  storage::save_rule_form({.exclusions = "dois"});
  EXPECT_EQ(handle(pipeline, "pix dois"), "");
  EXPECT_EQ(notices(), 2u);
  storage::set_setting(storage::kKeyword, "bug");
  EXPECT_EQ(handle(pipeline, "pix tres"), "");
  EXPECT_EQ(handle(pipeline, "bug tres"), "bug");
  EXPECT_EQ(notices(), 2u);
}

TEST_F(RulesPipeline, QuietHoursHoldTheDesktopAndSilenceTheBotAndNothingFails) {
  struct Case {
    const char* start;
    const char* end;
    const char* now;
    bool quiet;
  };
  const Case cases[] = {
      {"23:00", "07:00", "03:00", true},
      {"23:00", "07:00", "23:30", true},
      {"23:00", "07:00", "07:00", false},
      {"13:00", "14:00", "12:00", false},
      {"11:00", "14:00", "12:00", true},
  };
  for (const Case& c : cases) {
    storage::save_rule_form(
        {.quiet_hours = storage::QuietHours{*alerts::clock_minute(c.start), *alerts::clock_minute(c.end)}});
    at_local(c.now);
    bot_.clear();
    desktop_.clear();
    port_.saved.clear();
    ASSERT_EQ(handle("pix agora"), "pix");
    const std::string when = std::string(c.start) + "-" + c.end + " at " + c.now;
    EXPECT_EQ(status_, "delivered") << when;
    ASSERT_EQ(bot_.size(), 1u) << when;
    EXPECT_EQ(bot_[0].second, c.quiet) << when;
    EXPECT_EQ(desktop_.size(), c.quiet ? 0u : 1u) << when;
    EXPECT_EQ(port_.saved.size(), 1u) << when;
    EXPECT_EQ(details_.find("held: quiet_hours") != std::string::npos, c.quiet) << details_;
  }
}

}  // namespace
}  // namespace zf
