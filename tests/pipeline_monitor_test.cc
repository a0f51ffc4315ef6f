// The monitor process turning Telegram messages into alerts, end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/settings_table_internal.h"
#include "platform/time_text.h"
#include "tests/full_regex.h"
#include "tests/pipeline_fixture.h"

namespace zf::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both the bot and Saved Messages must receive exactly this text. The message's own line break
// stays inside the body and the link ends in the message id, so a change to the id, text or sender
// posted in the first test has to be made here too.
constexpr char kAlertText[] =
    "🚨 BUG detectado\n"
    "Grupo: Promoções Brasil\n"
    "Autor: Bruno Souza\n"
    "\n"
    "achei um bug\nno checkout\n"
    "\n"
    "🔗 Abrir mensagem: https://t.me/promobr/3";

TEST_F(MonitorPipeline, KeywordMessageIsStoredAndDeliveredOnAllThreeChannels) {
  choose(kGroup, "Promoções Brasil");
  // The setting holds two keywords separated by a semicolon. The text posted below contains only
  // "bug", so the alert shows that one match is enough.
  storage::set_setting(storage::kKeyword, "pix; bug");
  // Plants an error as if an earlier delivery had failed; the check near the end that it is empty
  // shows that a delivery on every channel clears it.
  storage::set_setting(storage::kMonitorNotificationError, "Falha no envio de alerta");
  use_bot();
  start();
  EXPECT_THAT(out(), HasSubstr("✅ Monitorando 1 grupo(s): Promoções Brasil.\n"));
  EXPECT_EQ(storage::get_setting(storage::kTelegramUserId), "700100200");
  EXPECT_EQ(storage::get_setting(storage::kTelegramUsername), "@analima");

  // Five seconds back, so the delay printed with the alert starts at 5s. The pattern [5-9]s below
  // then leaves about four seconds for a slow machine.
  std::int64_t sent_at = now_seconds() - 5;
  post(kGroup, {{"id", 3}, {"date", sent_at}, {"text", "achei um bug\nno checkout"}, {"sender_user_id", 501}});
  ASSERT_TRUE(alerted(1)) << out() << err();

  auto stored = alert(kGroup, 3);
  EXPECT_EQ(stored->status, "delivered");
  EXPECT_EQ(stored->details, R"({"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"})");
  EXPECT_EQ(stored->author, "Bruno Souza");
  EXPECT_THAT(bot_texts(), ElementsAre(kAlertText));
  EXPECT_EQ(bot_.received().back().path, std::string("/bot") + kToken + "/sendMessage");
  // The chat id travels as a JSON string: value() with a string default throws on a number, so
  // this also checks the type.
  EXPECT_THAT(nlohmann::json::parse(bot_.received().back().body).value("chat_id", ""), "424242");
  EXPECT_THAT(saved_texts(), ElementsAre(kAlertText));
  EXPECT_THAT(out(), HasSubstr("\nBUG detectado\nBruno Souza: achei um bug\nno checkout\n"));
  EXPECT_THAT(out(), testing::ContainsMatch("🚨 Alerta delivered em [5-9]s — Bruno Souza: achei um bug\nno checkout\n"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "");
  // The checkpoint is the message's own date, not the moment it was handled, which here is at
  // least five seconds later.
  EXPECT_EQ(checkpoint(kGroup), platform::iso_utc(sent_at));
}

TEST_F(MonitorPipeline, StartRefreshesTheChatsAndChoosesTheConfiguredChatOnlyWhenNoneIsChosen) {
  // A chat known to the store but not selected, and no longer among the account's chats. The
  // refresh must keep its row: it is expected below, still with selected 0.
  choose(-1009999, "Saiu do grupo", false);
  testing::set_env("TARGET_CHAT_ID", "-1001000000002");
  start();
  EXPECT_THAT(out(), HasSubstr("✅ Monitorando 1 grupo(s): Canal de Ofertas.\n"));
  std::vector<std::string> rows;
  {
    auto conn = storage::connect();
    // COALESCE gives chats without a username a visible "-". Ids sort as numbers, so
    // -1001000000004 comes first and -4001 last.
    auto stmt = conn.prepare("SELECT chat_id, name, kind, COALESCE(username,'-'), selected FROM chats ORDER BY chat_id");
    while (stmt.executeStep())
      rows.push_back(stmt.getColumn(0).getString() + " " + stmt.getColumn(1).getString() + " " +
                     stmt.getColumn(2).getString() + " " + stmt.getColumn(3).getString() + " " +
                     stmt.getColumn(4).getString());
  }
  EXPECT_THAT(rows, ElementsAre("-1001000000004 Canal Arquivado canal - 0", "-1001000000003 Arquivado e principal grupo - 0",
                                "-1001000000002 Canal de Ofertas canal ofertas 1",
                                "-1001000000001 Promoções Brasil grupo promobr 0", "-1009999 Saiu do grupo grupo - 0",
                                "-4001 Família grupo - 0"));
  stop();

  testing::set_env("TARGET_CHAT_ID", "-1001000000001");  // something is chosen already
  start();
  EXPECT_EQ(storage::selected_chat_ids(), std::set<std::int64_t>{kChannel});
  stop();

  choose(kChannel, "Canal de Ofertas", false);
  testing::unset_env("TARGET_CHAT_ID");
  // Counted before the start, so that the wait below is for two network tests of this run and not
  // for those of the earlier ones. The heartbeat must still read "0" after them, because no chat
  // is chosen.
  int beats = td_sent("testNetwork");
  start(false);
  ASSERT_TRUE(fake::eventually([&] { return td_sent("testNetwork") >= beats + 2; })) << err();
  EXPECT_THAT(out(), HasSubstr("✅ Monitorando 0 grupo(s): .\n"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");
}

TEST_F(MonitorPipeline, AFailingLiveMessageIsReportedAndHandledAgainWhileLaterMessagesArrive) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "desktop");
  start();
  // Only one author lookup fails. The first handling of #3 uses it up, and the next attempt can
  // then succeed.
  faults({{{"method", "getUser"}, {"times", 1}, {"code", 400}, {"message", "USER_ID_INVALID"}}});
  post(kGroup, {{"id", 3}, {"text", "bug um"}, {"sender_user_id", 502}});  // a user not yet known
  // #4 is posted only after this error has been seen. Posted earlier, its own lookup of the same
  // user could meet the single fault instead of #3's.
  ASSERT_TRUE(fake::eventually([&] { return err().find("mensagem 3 do chat -1001000000001") != std::string::npos; }))
      << err();
  post(kGroup, {{"id", 4}, {"text", "bug dois"}, {"sender_user_id", 502}});
  ASSERT_TRUE(alerted(2)) << out() << err();
  // Unordered, because #3 is handled again at some later moment and #4 may be stored before it.
  EXPECT_THAT(alert_ids(), ::testing::UnorderedElementsAre(3, 4));
  EXPECT_EQ(alert(kGroup, 3)->status, "delivered");
}

TEST_F(MonitorPipeline, OnlyKeywordMessagesOfChosenChatsRaiseAlerts) {
  choose(kGroup, "Promoções Brasil");
  choose(kChannel, "Canal de Ofertas", false);
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "salvos");
  start();
  // The start already leaves a checkpoint, even with no message read. It is kept here so that the
  // wait below can tell when a message has moved it.
  std::string scan_checkpoint = checkpoint(kGroup);

  // It holds the keyword but belongs to a chat that is not selected. The group message posted
  // after it marks the point at which this one has been passed over.
  post(kChannel, {{"id", 3}, {"text", "bug no canal"}});
  // A date one minute old cannot be confused with the time of handling when the checkpoint is
  // compared.
  std::int64_t quiet_at = now_seconds() - 60;
  post(kGroup, {{"id", 3}, {"date", quiet_at}, {"text", "bom dia"}, {"sender_user_id", 502}});
  ASSERT_TRUE(fake::eventually([&] { return checkpoint(kGroup) != scan_checkpoint; }));
  EXPECT_EQ(checkpoint(kGroup), platform::iso_utc(quiet_at));

  // The account's own message counts; the copy it lands in Saved Messages
  // comes back as a new message of a chat never chosen.
  post(kGroup, {{"id", 4}, {"text", "meu bug"}, {"outgoing", true}});
  ASSERT_TRUE(alerted(1)) << out() << err();
  EXPECT_EQ(alert(kGroup, 4)->author, "Ana Lima");
  EXPECT_EQ(alert(kGroup, 4)->details, R"({"saved_messages": "delivered"})");
  // The copy reached the monitor's loop before Saved Messages counted as
  // delivered: a message of the chosen chat posted now is taken up after it.
  const std::int64_t after_copy = now_seconds() + 60;
  post(kGroup, {{"id", 5}, {"date", after_copy}, {"text", "depois da cópia"}, {"sender_user_id", 502}});
  ASSERT_TRUE(fake::eventually([&] { return checkpoint(kGroup) == platform::iso_utc(after_copy); }))
      << checkpoint(kGroup);
  // The copy in Saved Messages contains "bug" itself. If it were handled like a message of a
  // chosen chat, it would raise an alert of its own, and that one a further copy.
  EXPECT_THAT(alert_ids(), ElementsAre(4));
  EXPECT_EQ(checkpoint(kChannel), "<none>");
  EXPECT_THAT(bot_texts(), ::testing::IsEmpty());
  EXPECT_EQ(saved_texts().size(), 1u);
}

TEST_F(MonitorPipeline, EditsAreHandledAsTheMessageFirstSent) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  use_bot();
  std::int64_t first = now_seconds() - 3600;
  add_history(kGroup, {{"id", 10}, {"date", first}, {"text", "tudo certo"}, {"sender_user_id", 501}});
  add_history(kGroup, {{"id", 11}, {"date", first + 10}, {"text", "bug um"}, {"sender_user_id", 501}});
  add_history(kGroup, {{"id", 12}, {"date", first + 20}, {"text", "bug dois"}, {"sender_user_id", 501}});
  // The catch-up sends #11 then #12 to Saved Messages: #12's copy fails.
  world_["faults"] = {{{"method", "sendMessage"}, {"skip", 1}, {"times", 1}, {"send", "failed"}}};
  // start() without an argument returns once the catch-up is over, which is why the alerts are
  // read next without waiting.
  start();
  ASSERT_EQ(alert(kGroup, 11)->status, "delivered");
  // "partial" means that at least one channel delivered and another failed. The details keep the
  // result per channel, and the later edit relies on them to choose where to send.
  ASSERT_EQ(alert(kGroup, 12)->status, "partial");
  ASSERT_THAT(out(), HasSubstr("Não foi possível enviar para Mensagens Salvas: "));
  EXPECT_THAT(alert(kGroup, 12)->details, HasSubstr(R"("saved_messages": "failed: )"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "Falha no envio de alerta");
  std::size_t sent = bot_texts().size();

  // Without the keyword, #10 was read by the catch-up but raised no alert. The edit brings the
  // keyword in, so it is alerted as if it had just been sent.
  edit(kGroup, {{"id", 10}, {"text", "tudo certo, só um bug"}});
  ASSERT_TRUE(alerted(3)) << out() << err();
  EXPECT_EQ(alert(kGroup, 10)->message, "tudo certo, só um bug");

  // #11 is already delivered, so its edit brings no new alert to wait for. The sign that it was
  // handled is the checkpoint landing on first + 10, the date #11 was first sent.
  edit(kGroup, {{"id", 11}, {"text", "bug um (editado)"}});
  ASSERT_TRUE(fake::eventually([&] { return checkpoint(kGroup) == platform::iso_utc(first + 10); })) << out();

  // A partial alert's edit delivers on the channel that failed, not again on
  // the bot that delivered.
  edit(kGroup, {{"id", 12}, {"text", "bug dois (editado)"}});
  // alerted() counts finished deliveries, not stored alerts: #11 and #12 in the catch-up, #10
  // after its edit and now #12 again make four, with three alerts stored.
  ASSERT_TRUE(alerted(4)) << out();
  EXPECT_EQ(alert(kGroup, 12)->status, "delivered");
  EXPECT_EQ(alert(kGroup, 12)->details,
            R"({"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"})");
  // The stored alert keeps the text it was created with, while the copy sent now carries the
  // edited text, as the Saved Messages check below shows.
  EXPECT_EQ(alert(kGroup, 12)->message, "bug dois");
  EXPECT_EQ(bot_texts().size(), sent + 1);  // #10; #11 and #12 never again
  EXPECT_THAT(saved_texts().back(), HasSubstr("\nbug dois (editado)\n"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "");
}

TEST_F(MonitorPipeline, CatchUpReachesBackTwelveHoursOldestFirstAndResumesWithoutDuplicates) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  use_bot();
  std::int64_t now = now_seconds();
  // With no checkpoint stored yet, the reach is twelve hours: this message at thirteen hours falls
  // outside, the next one at eleven falls inside.
  add_history(kGroup, {{"id", 1}, {"date", now - 13 * 3600}, {"text", "bug antigo"}});
  add_history(kGroup, {{"id", 2}, {"date", now - 11 * 3600}, {"text", "bug de ontem"}});
  add_history(kGroup, {{"id", 3}, {"date", now - 600}, {"text", "sem palavra"}});
  add_history(kGroup, {{"id", 4}, {"date", now - 300}, {"text", "bug recente"}});
  start();
  EXPECT_THAT(alert_ids(), ElementsAre(2, 4));
  EXPECT_EQ(bot_texts().size(), 2u);
  EXPECT_EQ(checkpoint(kGroup), platform::iso_utc(now - 300));  // the newest message read
  stop();

  // Downtime: two messages arrive while no monitor runs.
  auto world = fake::read_world(session());
  // The loop takes each chat by reference, so the messages are added to the world that is written
  // back below; with a copy they would be lost.
  for (auto& chat : world["chats"])
    if (chat["id"] == kGroup) {
      chat["messages"].push_back({{"id", 5}, {"date", now + 2}, {"text", "bug perdido"}});
      chat["messages"].push_back({{"id", 6}, {"date", now + 3}, {"text", "outro bug perdido"}});
    }
  fake::write_world(session(), world);
  // This catch-up resumes from the checkpoint at now - 300 and picks up #5 and #6. The posts that
  // follow repeat the same ids and must add neither an alert nor a bot call.
  start();
  // TDLib may also replay what was missed as new-message updates.
  post(kGroup, {{"id", 5}, {"date", now + 2}, {"text", "bug perdido"}});
  post(kGroup, {{"id", 6}, {"date", now + 3}, {"text", "outro bug perdido"}});
  post(kGroup, {{"id", 7}, {"date", now + 4}, {"text", "bug depois"}});  // handled after the replays
  ASSERT_TRUE(alerted(5)) << out();
  EXPECT_THAT(alert_ids(), ElementsAre(2, 4, 5, 6, 7));
  auto texts = bot_texts();
  ASSERT_EQ(texts.size(), 5u);
  // Entries 0 and 1 come from the first run. Entries 2 and 3 show that the missed messages went
  // out oldest first, and the size of five that the replays sent nothing.
  EXPECT_THAT(texts[2], HasSubstr("\nbug perdido\n"));
  EXPECT_THAT(texts[3], HasSubstr("\noutro bug perdido\n"));
}

TEST_F(MonitorPipeline, ALiveMessageDuringTheCatchUpNeverHidesWhatAChatMissed) {
  constexpr std::int64_t kFirst = -1001000000003;  // caught up before the group
  choose(kFirst, "Arquivado e principal");
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "desktop");
  std::int64_t now = now_seconds();
  // The group last read an hour ago, so #5, ten minutes old, is a missed message. Were the
  // checkpoint read only when the group's turn came, the live #6 would already have moved it past
  // #5.
  storage::set_setting(storage::last_message_scan_at_key(kGroup), platform::iso_utc(now - 3600));
  add_history(kGroup, {{"id", 5}, {"date", now - 600}, {"text", "bug perdido"}});
  // The first chat's alert waits for its author while the group gets a live message.
  add_history(kFirst, {{"id", 1}, {"date", now - 300}, {"text", "bug aqui"}, {"sender_user_id", 502}});
  world_["faults"] = {{{"method", "getUser"}, {"times", 1}, {"delay_ms", 1000}}};
  start(false);
  ASSERT_TRUE(fake::eventually([&] { return out().find("✅ Monitorando") != std::string::npos; })) << err();
  post(kGroup, {{"id", 6}, {"text", "nada"}});  // moves the group's checkpoint to now
  // A heartbeat other than "0" appears only after both chats are caught up, so the ids below are
  // final. #6 is not among them because it lacks the keyword.
  ASSERT_TRUE(fake::eventually([&] {
    std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
    return !beat.empty() && beat != "0";  // the catch-up is over
  }));
  EXPECT_THAT(alert_ids(), ElementsAre(1, 5));
}

TEST_F(MonitorPipeline, CatchUpHandlesOnlyTheNewestTwoThousand) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "desktop");
  // Three hours back keeps every date in the past, as base + 2003 is only some 33 minutes later,
  // and well within the twelve hours. Only the limit on the number of messages can then drop any.
  std::int64_t base = now_seconds() - 3 * 3600;
  for (int id = 1; id <= 2003; ++id) {
    // Of 2003 messages the newest 2000 are ids 4 to 2003. Keywords on 1 to 4 test the edge
    // exactly: 3 must be dropped and 4 kept, while 2003 shows that the newest is read.
    bool keyword = id <= 4 || id == 2003;
    add_history(kGroup, {{"id", id}, {"date", base + id}, {"text", keyword ? "bug" : "nada"}});
  }
  // Small pages spread the 2000 messages over many history requests, so the limit has to hold
  // across pages and not within one.
  world_["page_size"] = 100;
  start();
  EXPECT_THAT(alert_ids(), ElementsAre(4, 2003));
}

TEST_F(MonitorPipeline, LiveMessagesFlowDuringTheCatchUpAndBesideASlowBot) {
  choose(kGroup, "Promoções Brasil");
  choose(-1001000000003, "Arquivado e principal");
  storage::set_setting(storage::kKeyword, "bug");
  use_bot();
  SilentPeer silent;  // a Bot API that never answers
  testing::set_env("ZELOR_TELEGRAM_BOT_API_BASE", "http://127.0.0.1:" + std::to_string(silent.port()));
  world_["faults"] = {{{"method", "getChatHistory"}, {"hang", true}}};  // the catch-up never ends
  // start(false) returns without waiting for the catch-up, which in this test does not end.
  start(false);
  ASSERT_TRUE(fake::eventually([&] { return out().find("✅ Monitorando") != std::string::npos; })) << err();

  post(kGroup, {{"id", 3}, {"text", "bug um"}});
  post(-1001000000003, {{"id", 1}, {"text", "bug dois"}});
  // Each alert is stored before its delivery is complete, so both rows appear although the bot
  // answers neither. The second one shows that an unanswered bot call does not hold up the
  // messages behind it.
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 3) && alert(-1001000000003, 1); })) << err();
  EXPECT_EQ(alert(kGroup, 3)->status, "pending");
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");  // still catching up
}

TEST_F(MonitorPipeline, FailedBotAlertsAreSentAgainInOrderOncetheBotApiAnswers) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "desktop");
  // Short periods, so that several retry passes fit into the waits below.
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=150;heartbeat=100;heartbeat_timeout=300");
  storage::set_setting(storage::kBotToken, kToken);  // bot chat: the account itself
  // The last answer of a script repeats for all further calls. This single 502 therefore meets the
  // three alerts and every retry until the next script() replaces it.
  bot_.script({{502, R"({"ok": false, "error_code": 502})"}});
  start();
  for (int id = 3; id <= 5; ++id) post(kGroup, {{"id", id}, {"text", "bug " + std::to_string(id)}});
  ASSERT_TRUE(alerted(3)) << out() << err();
  for (int id = 3; id <= 5; ++id) {
    EXPECT_EQ(alert(kGroup, id)->status, "partial");
    EXPECT_EQ(alert(kGroup, id)->details, R"({"bot": "failed: HTTPError", "desktop": "delivered"})");
  }
  // While it stays down, each pass tries the oldest alert only.
  std::size_t before = bot_texts().size();
  ASSERT_TRUE(fake::eventually([&] { return bot_texts().size() >= before + 3; }));
  auto down = bot_texts();
  for (std::size_t i = before; i < down.size(); ++i) EXPECT_THAT(down[i], HasSubstr("\nbug 3\n"));
  EXPECT_THAT(out(), HasSubstr("Nova tentativa do Bot ainda sem conexão: "));

  bot_.script({{}});
  // Waiting for #5 covers all three, because the retry goes from the oldest to the newest.
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 5)->status == "delivered"; })) << out();
  auto texts = bot_texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
              ElementsAre(HasSubstr("\nbug 3\n"), HasSubstr("\nbug 4\n"), HasSubstr("\nbug 5\n")));
  EXPECT_EQ(nlohmann::json::parse(bot_.received().back().body).value("chat_id", ""), "700100200");
  EXPECT_EQ(alert(kGroup, 3)->details, R"({"bot": "delivered", "desktop": "delivered"})");
  EXPECT_THAT(out(), HasSubstr("✅ Alerta pendente reenviado ao Bot: mensagem 3\n"));
  // A delivery completed by the retry leaves the stored error in place, unlike a live delivery
  // that succeeds on every channel at once.
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "Falha no envio de alerta");
}

// Telegram's flood wait, in both forms it takes: after the 429 no bot call
// goes out until the wait has passed, the alerts of that time stay failed,
// and the retry then sends them oldest first (by the message's date).
TEST_F(MonitorPipeline, AFloodWaitHoldsTheBotAndTheRetrySendsWhatWaitedOldestFirst) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "desktop");
  use_bot();
  // The two places where the wait can be given: retry_after in the JSON body, or a Retry-After
  // header beside a body that is not JSON.
  struct Case {
    const char* name;
    PeerAnswer flood;
  };
  const Case cases[] = {
      {"body", {429, R"({"ok": false, "error_code": 429, "description": "Too Many Requests: retry after 2", )"
                     R"("parameters": {"retry_after": 2}})"}},
      {"header", {429, "Too Many Requests", "text/plain", {{"Retry-After", "2"}}}},
  };
  // Must match the 2 in both answers above; the timing checks below measure against it.
  const auto wait = std::chrono::seconds(2);
  start();
  // Carried on across the cases, so that the second one posts new messages: 10, 11 and 12, then
  // 13, 14 and 15. Reused ids would count as alerts already delivered.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first call gets the flood answer, and every later one succeeds.
    bot_.script({c.flood, {}});
    const std::size_t first = bot_.received().size();
    const std::int64_t date = now_seconds() - 60;
    // The first alert meets the flood; two more come during the wait, the
    // one of the older message last.
    const int met = id++, newer = id++, older = id++;
    post(kGroup, {{"id", met}, {"date", date}, {"text", "bug " + std::to_string(met)}});
    post(kGroup, {{"id", newer}, {"date", date + 20}, {"text", "bug " + std::to_string(newer)}});
    post(kGroup, {{"id", older}, {"date", date + 10}, {"text", "bug " + std::to_string(older)}});
    // The older message was posted last, so once it is no longer pending the other two have been
    // handled as well.
    ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, older) && alert(kGroup, older)->status != "pending"; }))
        << out() << err();
    // The two later alerts are recorded as failed without a request to the bot, with the same
    // details as the one that was really refused.
    ASSERT_EQ(bot_.received().size(), first + 1) << "only the call that met the flood";
    const auto flooded_at = bot_.received()[first].at;
    // Past the two seconds a retry may rightly have begun, and the count above would no longer
    // show that calls were held back.
    ASSERT_LT(std::chrono::steady_clock::now() - flooded_at, wait) << "handled too slowly to show the wait";
    for (int each : {met, newer, older})
      EXPECT_EQ(alert(kGroup, each)->details, R"({"bot": "failed: HTTPError", "desktop": "delivered"})") << each;

    // By date the retry order is met, older (+10), newer (+20), so the newer alert is the last to
    // be delivered.
    ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, newer)->status == "delivered"; })) << out() << err();
    auto received = bot_.received();
    // One refused call and three retries: first + 4. A further call would mean that the wait was
    // probed or an alert sent twice.
    ASSERT_EQ(received.size(), first + 4);
    for (std::size_t i = first + 1; i < received.size(); ++i)
      EXPECT_GE(received[i].at - flooded_at, wait) << "call " << i << " came before the wait had passed";
    auto texts = bot_texts();
    EXPECT_THAT(std::vector<std::string>(texts.end() - 3, texts.end()),
                ElementsAre(HasSubstr("\nbug " + std::to_string(met) + "\n"),
                            HasSubstr("\nbug " + std::to_string(older) + "\n"),
                            HasSubstr("\nbug " + std::to_string(newer) + "\n")));
  }
  // Holding calls back during a flood wait must not be reported as a lost connection.
  EXPECT_THAT(out(), Not(HasSubstr("Nova tentativa do Bot ainda sem conexão")));
}

TEST_F(MonitorPipeline, HeartbeatFollowsTheConnectionAndTheChoiceAndOpenChatsFollowTheChoice) {
  choose(kGroup, "Promoções Brasil");
  start();
  double beat = std::stod(storage::get_setting(storage::kMonitorConnectionHeartbeat));
  EXPECT_NEAR(beat, static_cast<double>(now_seconds()), 5);
  // Searches the log for this chat's id, because td_sent() counts by call name alone and an
  // openChat for another chat would satisfy it.
  ASSERT_TRUE(fake::eventually([&] {
    for (const auto& line : td_log())
      if (line.value("call", "") == "td_send" && line["request"].value("@type", "") == "openChat" &&
          line["request"]["chat_id"] == kGroup)
        return true;
    return false;
  }));

  choose(kGroup, "Promoções Brasil", false);
  ASSERT_TRUE(fake::eventually([&] { return storage::get_setting(storage::kMonitorConnectionHeartbeat) == "0"; }));
  ASSERT_TRUE(fake::eventually([&] { return td_sent("closeChat") == 1; }));
  // In TDLib viewMessages is what marks messages as read; the monitor opens the chat without doing
  // so.
  EXPECT_EQ(td_sent("viewMessages"), 0);

  choose(kGroup, "Promoções Brasil");
  ASSERT_TRUE(fake::eventually([&] { return storage::get_setting(storage::kMonitorConnectionHeartbeat) != "0"; }));
  // The network test now gets no answer at all, rather than an error. The heartbeat must drop to
  // "0" all the same, although a chat is chosen.
  faults({{{"method", "testNetwork"}, {"hang", true}}});
  ASSERT_TRUE(fake::eventually([&] { return storage::get_setting(storage::kMonitorConnectionHeartbeat) == "0"; }));

  fake::command(session(), {{"command", "revoke_session"}});
  ASSERT_EQ(wait_end(), 0) << err();
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");
}

TEST_F(MonitorPipeline, AStoreLostBeforeTheEndStillEndsTheMonitorByItsFailurePath) {
  choose(kGroup, "Promoções Brasil");
  start();
  // The -wal and -shm files go too, since SQLite keeps recent writes beside the main file in WAL
  // mode. remove() returns false for a file that does not exist, so a missing one does no harm.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(data() / (std::string("monitor_bug.db") + suffix));
  fake::command(session(), {{"command", "revoke_session"}});
  // The same command ends the monitor with status 0 when the store is in place, as in the previous
  // test; here the status must tell the failure apart.
  EXPECT_EQ(wait_end(), 1) << err();
}

TEST_F(MonitorPipeline, AMonitorKilledMidDeliveryLeavesPendingAndTheNextOneFinishesIt) {
  choose(kGroup, "Promoções Brasil");
  storage::set_setting(storage::kKeyword, "bug");
  testing::set_env("NOTIFICATION_MODE", "salvos");
  // The long saved_part keeps the monitor waiting for the unanswered copy. With a short one it
  // could record a failure before stop(), and the alert would no longer be pending.
  testing::set_env("ZELOR_MONITOR_TIMING", "heartbeat=100;saved_part=60000");
  world_["faults"] = {{{"method", "sendMessage"}, {"times", 1}, {"send", "hang"}}};
  start();
  post(kGroup, {{"id", 3}, {"date", now_seconds() + 2}, {"text", "bug travado"}});
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 3).has_value(); }));
  // The row alone is not enough: the alert is stored before it is sent, so the stop must wait for
  // the send to have begun.
  ASSERT_TRUE(fake::eventually([&] { return td_sent("sendMessage") == 1; }));
  stop();
  EXPECT_EQ(alert(kGroup, 3)->status, "pending");

  auto world = fake::read_world(session());
  // Once the fake has started, changes to its world go through its file. Without clearing the
  // faults, the next run's copy could hang as well.
  world["faults"] = fake::Json::array();
  fake::write_world(session(), world);
  start();
  EXPECT_EQ(alert(kGroup, 3)->status, "delivered") << out() << err();
  // The second run finishes the stored alert instead of adding another, and a single copy arrives
  // because the one that hung did not get through.
  EXPECT_THAT(alert_ids(), ElementsAre(3));
  EXPECT_THAT(saved_texts(), ElementsAre(HasSubstr("\nbug travado\n")));
}

}  // namespace
}  // namespace zf::testing
