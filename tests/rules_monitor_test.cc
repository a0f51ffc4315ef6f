// The alert rules in the real monitor process, against the fake libtdjson
// and the local Bot API: each rule in the catch-up, on the live path and on
// an edited message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/alert_rules.h"
#include "storage/rules_store.h"
#include "tests/pipeline_fixture.h"

namespace zf::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kMuted = 503;  // AlertaBot

class RulesMonitor : public MonitorPipeline {
 protected:
  void SetUp() override {
    MonitorPipeline::SetUp();
    choose(kGroup, "Promoções Brasil");
    choose(kChannel, "Canal de Ofertas");
    storage::set_setting(storage::kKeyword, "pix, bug, /iphone ?1[45]( pro)?/, promocao");
    storage::save_rule_form({.exclusions = "sorteio",
                             .ignore_accents = true,
                             .keyword_rules = {{"pix", "", true, {kGroup}}, {"bug", "patrocinado", false, {}}}});
    storage::mute_sender(kMuted, "AlertaBot");
    use_bot();
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> alerts() {
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT chat_id,message_id FROM occurrences ORDER BY id");
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    while (stmt.executeStep()) rows.emplace_back(stmt.getColumn(0).getInt64(), stmt.getColumn(1).getInt64());
    return rows;
  }
  std::string matched(std::int64_t chat_id, std::int64_t message_id) {
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT keyword||' = '||COALESCE(matched_text,'') FROM occurrences "
                             "WHERE chat_id=? AND message_id=?");
    stmt.bind(1, static_cast<int64_t>(chat_id));
    stmt.bind(2, static_cast<int64_t>(message_id));
    return stmt.executeStep() ? stmt.getColumn(0).getString() : "<none>";
  }
};

TEST_F(RulesMonitor, EachRuleHoldsBackOrLetsThroughInTheCatchUpLiveAndOnAnEdit) {
  const std::int64_t t = now_seconds() - 600;
  auto from = [](std::int64_t id, std::int64_t date, const char* text, std::int64_t sender = 501) {
    return fake::Json{{"id", id}, {"date", date}, {"text", text}, {"sender_user_id", sender}};
  };
  add_history(kGroup, from(1, t, "pix no sorteio"));          // a global exclusion
  add_history(kGroup, from(2, t + 1, "pix pago", kMuted));    // a muted sender
  add_history(kGroup, from(3, t + 2, "bug patrocinado"));     // the keyword's own exclusion
  add_history(kGroup, from(4, t + 3, "pix recebido"));        // alert
  add_history(kChannel, from(1, t, "pix no canal"));          // pix is for the group only
  add_history(kChannel, from(2, t + 1, "vendo iPhone 15 Pro")); // the pattern
  start();
  // The chats are caught up side by side.
  EXPECT_THAT(alerts(),
              UnorderedElementsAre(std::pair{kGroup, std::int64_t{4}}, std::pair{kChannel, std::int64_t{2}}))
      << out();
  EXPECT_EQ(matched(kChannel, 2), "/iphone ?1[45]( pro)?/ = iPhone 15 Pro");

  // Live: each held back, then one let through after them in the same chat.
  post(kGroup, from(5, t + 10, "pix do sorteio"));
  post(kGroup, from(6, t + 11, "bug aqui", kMuted));
  post(kChannel, from(3, t + 12, "pix no canal de novo"));
  post(kGroup, from(7, t + 13, "PROMOÇÃO de pix"));  // the first configured keyword found wins
  post(kChannel, from(4, t + 14, "bug no canal"));
  ASSERT_TRUE(alerted(4)) << out() << err();
  EXPECT_EQ(matched(kGroup, 7), "pix = pix");
  EXPECT_EQ(matched(kChannel, 4), "bug = bug");

  // Edits: the exclusion taken out lets the alert through; one still
  // excluded, or from a muted sender, does not.
  edit(kGroup, {{"id", 5}, {"text", "pix do sorteio, editado"}});
  edit(kGroup, {{"id", 6}, {"text", "bug editado"}});
  edit(kGroup, {{"id", 1}, {"text", "pix de verdade"}});
  ASSERT_TRUE(alerted(5)) << out() << err();
  EXPECT_THAT(alerts(), UnorderedElementsAre(std::pair{kGroup, std::int64_t{4}}, std::pair{kChannel, std::int64_t{2}},
                                             std::pair{kGroup, std::int64_t{7}}, std::pair{kChannel, std::int64_t{4}},
                                             std::pair{kGroup, std::int64_t{1}}));
  EXPECT_EQ(bot_texts().size(), 5u);
}

TEST_F(RulesMonitor, AccentsIgnoredMatchBothWaysAndOffTheyCount) {
  storage::set_setting(storage::kKeyword, "promocao, relâmpago");
  const std::int64_t t = now_seconds() - 60;
  add_history(kGroup, {{"id", 1}, {"date", t}, {"text", "PROMOÇÃO hoje"}, {"sender_user_id", 501}});
  start();
  EXPECT_EQ(matched(kGroup, 1), "promocao = PROMOÇÃO");
  post(kGroup, {{"id", 2}, {"date", t + 1}, {"text", "oferta relampago"}, {"sender_user_id", 501}});
  ASSERT_TRUE(alerted(2)) << out() << err();
  EXPECT_EQ(matched(kGroup, 2), "relâmpago = relampago");
  edit(kGroup, {{"id", 1}, {"text", "PROMOÇÃO hoje (editada)"}});

  // Off: accents count again, live and on an edit.
  storage::save_rule_form({});
  post(kGroup, {{"id", 3}, {"date", t + 2}, {"text", "promoção de novo"}, {"sender_user_id", 501}});
  edit(kGroup, {{"id", 3}, {"text", "promoção de novo, relampago"}});
  post(kGroup, {{"id", 4}, {"date", t + 3}, {"text", "promocao sem acento"}, {"sender_user_id", 501}});
  ASSERT_TRUE(alerted(3)) << out() << err();
  EXPECT_EQ(matched(kGroup, 3), "<none>");
  EXPECT_EQ(matched(kGroup, 4), "promocao = promocao");
}

TEST_F(RulesMonitor, QuietHoursSilenceTheBotHoldTheDesktopAndStillStoreAndCopy) {
  // A window around this minute, in the local time the monitor reads too.
  const std::tm local = platform::local_parts(static_cast<std::time_t>(now_seconds()));
  const int minute = local.tm_hour * 60 + local.tm_min;
  storage::save_rule_form({.quiet_hours = storage::QuietHours{(minute + 1380) % 1440, (minute + 60) % 1440}});
  const std::int64_t t = now_seconds() - 60;
  add_history(kGroup, {{"id", 1}, {"date", t}, {"text", "bug de antes"}, {"sender_user_id", 501}});
  start();
  post(kGroup, {{"id", 2}, {"date", t + 1}, {"text", "bug ao vivo"}, {"sender_user_id", 501}});
  ASSERT_TRUE(alerted(2)) << out() << err();
  edit(kGroup, {{"id", 1}, {"text", "bug de antes (editado)"}});
  post(kGroup, {{"id", 3}, {"date", t + 2}, {"text", "tudo bem"}, {"sender_user_id", 501}});
  edit(kGroup, {{"id", 3}, {"text", "tudo bem, bug"}});
  ASSERT_TRUE(alerted(3)) << out() << err();

  for (std::int64_t id : {1, 2, 3}) {
    auto stored = alert(kGroup, id);
    ASSERT_TRUE(stored) << id;
    EXPECT_EQ(stored->status, "delivered") << id;
    EXPECT_EQ(stored->details,
              R"({"bot": "delivered", "desktop": "held: quiet_hours", "saved_messages": "delivered"})")
        << id;
  }
  std::size_t silent = 0;
  for (const auto& request : bot_.received())
    if (request.path.find("/sendMessage") != std::string::npos)
      silent += nlohmann::json::parse(request.body).value("disable_notification", false) ? 1 : 0;
  EXPECT_EQ(silent, 3u);
  EXPECT_EQ(saved_texts().size(), 3u);
  EXPECT_THAT(out(), Not(HasSubstr("BUG detectado\n")));  // no desktop notification printed
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "");
}

}  // namespace
}  // namespace zf::testing
