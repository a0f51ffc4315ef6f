// The pipeline's own decisions, in this process: catch-up window, identity
// and names, the retry's records, and one message through the real client
// over the fake libtdjson and a local Bot API stand-in.
#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/alert_store.h"
#include "storage/settings_table_internal.h"
#include "alerts/bot_flood_gate.h"
#include "alerts/bot_target.h"
#include "monitor/catch_up.h"
#include "monitor/checkpoint_bounds.h"
#include "monitor/pipeline.h"
#include "monitor/message_rules.h"
#include "telegram/account_identity.h"
#include "tests/fake_env.h"
#include "tests/pipeline_fixture.h"

namespace zf::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fake = testing::fake_td;
using testing::kGroup;
using testing::kMe;
using testing::kToken;

// The half second is deliberate: stored dates in whole seconds lie 0.5 further back than the round
// hours, which is why most expected values below subtract 0.5 and the one with ".250000" subtracts
// only 0.25.
constexpr double kScan = 1767261600.5;  // 2026-01-01T10:00:00.5Z

TEST(CatchUpWindow, CheckpointFromSettingElseStoredAlertElseTwelveHours) {
  // The fallback window. It applies when neither a setting nor a stored alert exists, and also
  // when a setting exists but cannot be read as a date: an impossible day or trailing text rejects
  // the whole value.
  const double twelve_back = kScan - 12 * 3600;
  struct Case {
    std::string setting;
    std::optional<std::string> latest;
    double expected;
  } cases[] = {
      {"", std::nullopt, twelve_back},
      {"", "2026-01-01T08:00:00+00:00", kScan - 2 * 3600 - 0.5},
      {"2026-01-01T09:00:00+00:00", "2026-01-01T08:00:00+00:00", kScan - 3600 - 0.5},
      {"2026-01-01T09:00:00", std::nullopt, kScan - 3600 - 0.5},  // no offset: UTC
      {"2026-01-01T09:00:00.250000+00:00", std::nullopt, kScan - 3600 - 0.25},
      {"2026-01-01T12:00:00+03:00", std::nullopt, kScan - 3600 - 0.5},
      {"2026-01-01T09:00:00Z", std::nullopt, kScan - 3600 - 0.5},
      {"ontem", "2026-01-01T08:00:00+00:00", twelve_back},  // never the stored date then
      {"2026-02-31T09:00:00+00:00", std::nullopt, twelve_back},
      {"2026-01-01T09:00:00+00:00junk", std::nullopt, twelve_back},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(catch_up_checkpoint(c.setting, c.latest, kScan), c.expected) << c.setting;
}

TEST(CatchUpWindow, CollectsFromTheCheckpointsOwnSecondOldestFirstAndResumesAtTheNewestRead) {
  std::vector<telegram::Message> newest_first;
  // The 45 after the 29 is out of order on purpose. Reading from the newest, collection ends at
  // 29, the first date before the checkpoint 30, so 45 is never reached and the result is 50, 40,
  // 30, 30 turned round.
  for (std::int64_t date : {50, 40, 30, 30, 29, 45, 20}) {
    telegram::Message m;
    // TDLib keeps a server message's number in the bits above the lowest 20. The two messages
    // dated 30 therefore share an id here, and both are still returned: collection goes by date
    // and removes no duplicates.
    m.id = date << 20;
    m.date = date;
    newest_first.push_back(m);
  }
  std::vector<std::int64_t> dates;
  for (const auto& m : catch_up_messages(newest_first, 30)) dates.push_back(m.date);
  EXPECT_THAT(dates, ElementsAre(30, 30, 40, 50));  // stops at the first one before
  // The newest message, 50, is already before 50.5, so collection ends at once with nothing.
  EXPECT_TRUE(catch_up_messages(newest_first, 50.5).empty());

  // On Telegram's clock: the newest date read, never earlier than before.
  EXPECT_EQ(catch_up_resume_point(newest_first, 30), 50);
  // Where the checkpoint is later than everything read, it stays as it was; an empty read likewise
  // leaves it at 30.
  EXPECT_EQ(catch_up_resume_point(newest_first, 60.5), 60.5);
  EXPECT_EQ(catch_up_resume_point({}, 30), 30);
}

// Each advance writes the earlier of the requested date and the oldest date still held for that
// chat. With 40 and 90 held, 120 is written as 40; once 40 is released, 130 is written as 90; once
// nothing is held, 30 goes through unchanged.
TEST(CatchUpWindow, ACheckpointNeverPassesAMessageStillHeld) {
  std::vector<std::pair<std::int64_t, double>> written;
  std::function<void()> while_writing;
  CheckpointBounds bounds([&](std::int64_t chat, double when) {
    written.emplace_back(chat, when);
    // The callback is emptied before it runs, so it fires during one write only. Otherwise the
    // corrective write of 25 would take another hold from inside itself.
    if (auto then = std::exchange(while_writing, nullptr)) then();
  });

  bounds.advance(1, 100);  // nothing held: the date itself
  auto older = bounds.hold(1, 40);
  auto newer = bounds.hold(1, 90);
  // The returned handle can be dropped without ending the hold, as the unreleased hold at 25
  // shows: it is still the oldest of chat 1 at the end.
  bounds.hold(2, 10);  // another chat's hold changes nothing here
  bounds.advance(1, 120);
  bounds.release(older);
  bounds.release(older);  // twice is once
  bounds.advance(1, 130);
  bounds.release(newer);
  bounds.advance(1, 30);  // back in time is allowed
  // A hold of an earlier date taken while the write is under way.
  while_writing = [&] { bounds.hold(1, 25); };
  bounds.advance(1, 140);
  EXPECT_THAT(written, ElementsAre(std::pair<std::int64_t, double>{1, 100}, std::pair<std::int64_t, double>{1, 40},
                                   std::pair<std::int64_t, double>{1, 90}, std::pair<std::int64_t, double>{1, 30},
                                   std::pair<std::int64_t, double>{1, 140}, std::pair<std::int64_t, double>{1, 25}));
  EXPECT_EQ(bounds.oldest(1), 25);
  EXPECT_EQ(bounds.oldest(3), std::nullopt);
}

TEST(DeliveryRecord, ChannelResultsKeepTheAttemptOrder) {
  struct Case {
    DeliveryDetails before;
    const char* channel;
    DeliveryDetails after;
  } cases[] = {
      {{}, "desktop", {{"desktop", "x"}}},
      {{{"bot", "delivered"}, {"saved_messages", "failed: RPCError"}},
       "desktop",
       {{"bot", "delivered"}, {"desktop", "x"}, {"saved_messages", "failed: RPCError"}}},
      {{{"desktop", "delivered"}}, "bot", {{"bot", "x"}, {"desktop", "delivered"}}},
      {{{"bot", "failed: HTTPError"}, {"desktop", "delivered"}}, "bot", {{"bot", "x"}, {"desktop", "delivered"}}},
      {{{"bot", "delivered"}, {"other", "y"}}, "saved_messages", {{"bot", "delivered"}, {"saved_messages", "x"}, {"other", "y"}}},
  };
  for (auto& c : cases) {
    AlertDelivery delivery(c.before);
    delivery.set(c.channel, "x");
    EXPECT_EQ(delivery.details(), c.after) << c.channel;
  }
  EXPECT_TRUE(AlertDelivery(DeliveryDetails{{"bot", "delivered"}}).delivered("bot"));
  EXPECT_FALSE(AlertDelivery(DeliveryDetails{{"bot", "failed: HTTPError"}}).delivered("bot"));
  EXPECT_FALSE(AlertDelivery(DeliveryDetails{{"desktop", "delivered"}}).delivered("bot"));
}

// What is owed by mode and bot, and the row's state from the results: held
// back settles a channel without delivering it, and details that cannot be
// read owe everything and count as failed.
TEST(DeliveryRecord, OwedChannelsAndStateFromTheResults) {
  using Owed = std::vector<std::string_view>;
  struct Case {
    DeliveryDetails details;
    const char* mode;
    bool bot;
    Owed owed;
    std::string_view state;
    bool bot_failed;
  } cases[] = {
      {{}, "ambos", true, {"bot", "desktop", "saved_messages"}, "failed", false},
      {{}, "ambos", false, {"desktop", "saved_messages"}, "failed", false},
      {{}, "desktop", true, {"bot", "desktop"}, "failed", false},
      {{}, "salvos", false, {"saved_messages"}, "failed", false},
      {{}, "bot", false, {}, "failed", false},
      {{{"bot", "delivered"}, {"desktop", "held: quiet_hours"}}, "ambos", true, {"saved_messages"}, "delivered",
       false},
      {{{"desktop", "held: quiet_hours"}}, "desktop", false, {}, "delivered", false},  // settled
      {{{"bot", "failed: TimeoutError"}, {"desktop", "held: quiet_hours"}}, "ambos", true,
       {"bot", "saved_messages"}, "failed", true},
      {{{"bot", "failed: HTTPError"}, {"desktop", "delivered"}}, "desktop", true, {"bot"}, "partial", true},
      {{{"bot", "delivered"}, {"saved_messages", "failed: RPCError"}}, "salvos", true, {"saved_messages"}, "partial",
       false},
      {{{"bot", "delivered"}, {"desktop", "delivered"}, {"saved_messages", "delivered"}}, "ambos", true, {},
       "delivered", false},
      {{{"desktop", "failed"}}, "desktop", true, {"bot", "desktop"}, "failed", false},
      // Stored details that do not read as JSON, or hold no object, are empty.
      {storage::parse_delivery_details("não é json"), "ambos", true, {"bot", "desktop", "saved_messages"}, "failed",
       false},
      {storage::parse_delivery_details("[1, 2]"), "salvos", false, {"saved_messages"}, "failed", false},
      {storage::parse_delivery_details(R"({"bot": 5, "desktop": "delivered"})"), "desktop", true, {"bot"}, "partial",
       false},
  };
  for (const Case& c : cases) {
    const AlertDelivery delivery(c.details);
    EXPECT_EQ(delivery.owed(c.mode, c.bot), c.owed) << c.mode << " " << storage::delivery_details_json(c.details);
    EXPECT_EQ(delivery.state(), c.state) << storage::delivery_details_json(c.details);
    EXPECT_EQ(delivery.bot_failed(), c.bot_failed) << storage::delivery_details_json(c.details);
  }
}

TEST(PipelineText, DelaysNamesAndIdentity) {
  // The fraction is cut off, not rounded: 2.9 seconds give 2. A message dated ahead of the local
  // clock gives 0, never a negative delay.
  EXPECT_EQ(delay_seconds(100, 102.9), 2);
  EXPECT_EQ(delay_seconds(100, 99.0), 0);

  // The monitor's handle and the login's, for the same accounts.
  struct Case {
    // An empty username counts as none. The monitor's handle then stars all but the last four
    // digits, so 13 digits give nine stars and "4321", while four digits or fewer have nothing
    // left to star. The login's handle shows just the last four.
    std::optional<std::string> username, phone;
    const char* monitor;
    const char* login;
  } cases[] = {
      {"analima", "5511987654321", "@analima", "@analima"},
      {std::nullopt, "5511987654321", "+*********4321", "Final 4321"},
      {"", "1234", "+1234", "Final 1234"},
      {std::nullopt, "12", "+12", "Final 12"},
      {std::nullopt, std::nullopt, "+", "Final "},
  };
  for (const auto& c : cases) {
    telegram::Account account;
    account.username = c.username;
    account.phone = c.phone;
    EXPECT_EQ(telegram::monitor_account_handle(account), c.monitor) << c.phone.value_or("-");
    EXPECT_EQ(telegram::login_account_handle(account), c.login) << c.phone.value_or("-");
  }

  // Blank parts are skipped like missing ones, so no stray space appears before "Lima". The third
  // field is used when both name parts are blank, and the fixed word when that is missing too.
  EXPECT_EQ(sender_name({"Ana", "Lima", std::nullopt}), "Ana Lima");
  EXPECT_EQ(sender_name({std::nullopt, "Lima", std::nullopt}), "Lima");
  EXPECT_EQ(sender_name({"", "", "Canal"}), "Canal");
  EXPECT_EQ(sender_name({}), "Desconhecido");
  EXPECT_EQ(chat_name({std::nullopt, std::nullopt}, -4001), "-4001");
}

// Token and chat are chosen separately, so a saved chat "42" can go with the environment's token.
// That token is trimmed first, and one made only of spaces counts as missing. A saved chat is kept
// even without a token, but the target is then not usable.
TEST(BotTargetRule, SavedBotElseTheEnvironmentsTokenAndElseTheAccountAsChat) {
  struct Case {
    storage::BotSettings saved;
    const char* user_id;
    std::optional<std::string> env_token;
    const char* token;
    const char* chat;
  } cases[] = {
      {{"1:A", "42", ""}, "700", "9:ENV", "1:A", "42"},
      {{"1:A", "", ""}, "700", std::nullopt, "1:A", "700"},
      {{"", "", ""}, "700", "  9:ENV \n", "9:ENV", "700"},
      {{"", "42", ""}, "700", "9:ENV", "9:ENV", "42"},
      {{"", "42", ""}, "700", "   ", "", "42"},
      {{"", "", ""}, "700", std::nullopt, "", ""},  // no token: the account is no chat either
      {{"1:A", "", ""}, "", std::nullopt, "1:A", ""},
  };
  for (const auto& c : cases) {
    alerts::BotTarget target = alerts::bot_target(c.saved, c.user_id, c.env_token);
    EXPECT_EQ(target.token, c.token) << c.saved.token << "|" << c.env_token.value_or("-");
    EXPECT_EQ(target.chat_id, c.chat) << c.saved.token << "|" << c.env_token.value_or("-");
    EXPECT_EQ(target.usable(), c.token[0] != '\0' && c.chat[0] != '\0');
  }
}

class PipelineStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_env("ZELOR_DB_PATH", dir_ / "monitor_bug.db");
    env_.vars["ZELOR_TELEGRAM_BOT_API_BASE"] = bot_.base();
    storage::reset_db_path_for_testing();
    storage::init_db();
    auto conn = storage::connect();
    conn.exec("INSERT INTO chats(chat_id,name,kind,username,selected) VALUES(-1001000000001,'Promoções','grupo','promobr',1)");
  }
  void stored(std::int64_t message_id, const std::string& status, const DeliveryDetails& details,
              std::int64_t chat_id = kGroup, std::string keyword = "pix", std::optional<std::string> link = {}) {
    storage::save_occurrence({chat_id, message_id, "Promoções", "Bruno", "texto " + std::to_string(message_id),
                              keyword, link, "2026-01-01T09:00:00+00:00", 1});
    storage::update_delivery(chat_id, message_id, status, details);
  }
  std::string status_of(std::int64_t message_id) { return *storage::occurrence_delivery_status(kGroup, message_id); }

  testing::TempDir dir_;
  testing::BotApiPeer bot_;
  testing::FakeEnv env_;  // the pipeline's clock, ZELOR_BOT_TOKEN and the Bot API base
};

const DeliveryDetails kBotFailed = {{"bot", "failed: HTTPError"}, {"desktop", "delivered"}};

// The limit of 20 is applied to partial and failed rows before looking at their bot result. Rows
// 1, 2, 3 and 5 to 21 make up the 20; then 1 (bot delivered), 2 (bot never tried) and 3
// (unreadable details) drop out, leaving 17. Row 4 is not counted, being delivered, and 22 and 23
// lie beyond the limit.
TEST_F(PipelineStore, FailedBotDeliveriesExamineTheOldestRowsBeforeFiltering) {
  stored(1, "partial", {{"bot", "delivered"}, {"desktop", "failed"}});
  stored(2, "failed", {{"desktop", "failed"}});
  stored(3, "failed", {});
  // Written by SQL because update_delivery takes structured details and could not store text that
  // is not JSON. Such a row has to be skipped without stopping the others.
  storage::connect().exec("UPDATE occurrences SET delivery_details='não é json' WHERE message_id=3");
  stored(4, "delivered", {{"bot", "delivered"}});
  for (int id = 5; id <= 23; ++id) stored(id, "partial", kBotFailed, id == 5 ? -4001 : kGroup);

  auto records = failed_bot_deliveries();
  ASSERT_EQ(records.size(), 17u);  // rows 5..21 of the 20 oldest partial or failed
  EXPECT_EQ(records.front().message_id, 5);
  EXPECT_EQ(records.back().message_id, 21);
  EXPECT_FALSE(records[0].username);  // chat not in the table
  EXPECT_EQ(records[1].username, "promobr");
  EXPECT_EQ(records[1].delivery_details, kBotFailed);
  // With a limit of 3 only rows 1 to 3 are examined, and none qualifies, although later rows do.
  EXPECT_EQ(failed_bot_deliveries(3).size(), 0u);
}

// Every method throws: a retry pass has to work from the stored alert and the bot alone, without
// asking Telegram for the chat or the sender again.
class NoTelegram : public TelegramPort {
 public:
  telegram::MessageChat chat(const telegram::Message&) override { throw std::logic_error("unused"); }
  telegram::MessageSender sender(const telegram::Message&) override { throw std::logic_error("unused"); }
  void send_to_saved_messages(const std::string&, std::chrono::milliseconds) override {
    throw std::logic_error("unused");
  }
};

TEST_F(PipelineStore, RetryPassStopsAtTheFirstFailureAndRebuildsMissingLinks) {
  storage::set_setting(storage::kBotToken, kToken);
  storage::set_setting(storage::kTelegramUserId, std::to_string(kMe));
  stored(7, "partial", kBotFailed, kGroup, "");
  stored(8, "failed", {{"bot", "failed: TimeoutError"}, {"saved_messages", "failed: RPCError"}}, kGroup, "pix",
         "https://t.me/c/1000000001/8");
  NoTelegram telegram;
  std::ostringstream out;
  Pipeline pipeline(telegram, Config{}, default_channels(env_), Timing{}, env_, out);

  bot_.script({{500, R"({"ok": false})"}});
  EXPECT_EQ(retry_failed_bot_pass(pipeline), 0);
  EXPECT_EQ(bot_.received().size(), 1u);
  EXPECT_THAT(out.str(), HasSubstr("Nova tentativa do Bot ainda sem conexão: "));

  bot_.script({{}});
  EXPECT_EQ(retry_failed_bot_pass(pipeline), 2);
  auto received = bot_.received();
  ASSERT_EQ(received.size(), 3u);
  auto text = [&](int i) { return nlohmann::json::parse(received[i].body).value("text", ""); };
  EXPECT_EQ(text(1),
            "🚨 BUG detectado\nGrupo: Promoções\nAutor: Bruno\n\ntexto 7\n\n🔗 Abrir mensagem: https://t.me/promobr/7");
  EXPECT_THAT(text(2), HasSubstr("🔗 Abrir mensagem: https://t.me/c/1000000001/8"));
  EXPECT_EQ(nlohmann::json::parse(received[2].body).value("chat_id", ""), std::to_string(kMe));
  EXPECT_EQ(status_of(7), "delivered");
  EXPECT_EQ(status_of(8), "partial");
  EXPECT_TRUE(failed_bot_deliveries().empty());
  EXPECT_THAT(out.str(), HasSubstr("✅ Alerta pendente reenviado ao Bot: mensagem 8\n"));
}

// On the pipeline's clock: no pass while the bot's flood wait holds, and the
// first one after it sends.
TEST_F(PipelineStore, RetryPassWaitsOutTheBotsFloodWait) {
  const std::string token = "654321:FLOODED";  // this bot's wait stays its own
  storage::save_bot({token, "424242", ""});
  stored(7, "partial", kBotFailed);
  NoTelegram telegram;
  std::ostringstream out;
  Pipeline pipeline(telegram, Config{}, default_channels(env_), Timing{}, env_, out);
  alerts::hold(token, env_.wall_seconds(), 30);

  EXPECT_EQ(retry_failed_bot_pass(pipeline), 0);
  env_.advance(std::chrono::seconds(29));
  EXPECT_EQ(retry_failed_bot_pass(pipeline), 0);
  EXPECT_TRUE(bot_.received().empty());
  env_.advance(std::chrono::seconds(2));
  EXPECT_EQ(retry_failed_bot_pass(pipeline), 1);
  ASSERT_EQ(bot_.received().size(), 1u);
  EXPECT_EQ(bot_.received()[0].path, "/bot" + token + "/sendMessage");
  EXPECT_EQ(status_of(7), "delivered");
}

// One message through the real client (over the fake libtdjson): channel
// choice by bot settings and notification mode.
class PipelineChannels : public PipelineStore {
 protected:
  void SetUp() override {
    PipelineStore::SetUp();
    testing::set_env("ZELOR_TDJSON_PATH", fake::library_path());
    fake::Json world = fake::sample_world();
    world["faults"] = faults_;
    fake::write_world(dir_ / "session", world);
    telegram::ClientOptions options;
    options.session_dir = dir_ / "session";
    options.api_id = 12345;
    options.api_hash = "0123456789abcdef";
    options.request_timeout = std::chrono::seconds(5);
    client_ = std::make_unique<telegram::Client>(platform::Env::real(), options);
    client_->connect();
    port_ = std::make_unique<ClientPort>(*client_);
  }
  void TearDown() override { client_->disconnect(); }

  // Handles a new "bug" message with this mode; returns its stored details.
  std::string handle(const std::string& mode, const std::string& text = "um bug aqui") {
    Config config;
    config.keyword = "bug";
    config.notification_mode = mode;
    Channels channels = default_channels(env_);
    channels.desktop = [this](const std::string& title, const std::string& body) {
      desktop_.push_back(title + "|" + body);
      return desktop_answer_;
    };
    Pipeline pipeline(*port_, config, channels, Timing{}, env_, out_);
    telegram::Message message;
    message.chat_id = kGroup;
    message.id = ++next_id_ << 20;
    message.date = static_cast<std::int64_t>(env_.wall_seconds()) - 7;
    message.text = text;
    message.sender_kind = telegram::Message::SenderKind::kUser;
    message.sender_id = 502;
    pipeline.process_message(message);
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT delivery_details FROM occurrences WHERE message_id=?");
    stmt.bind(1, static_cast<int64_t>(next_id_));
    return stmt.executeStep() ? stmt.getColumn(0).getString() : "<none>";
  }
  std::vector<std::string> saved() {
    std::vector<std::string> texts;
    const fake::Json world = fake::read_world(dir_ / "session");
    for (const auto& chat : world["chats"])
      if (chat["id"] == kMe)
        for (const auto& m : chat["messages"]) texts.push_back(m.value("text", ""));
    return texts;
  }

  fake::Json faults_ = fake::Json::array();
  std::unique_ptr<telegram::Client> client_;
  // Declared after client_ so that it is destroyed first, as it is built on that client.
  std::unique_ptr<ClientPort> port_;
  std::vector<std::string> desktop_;
  bool desktop_answer_ = true;
  std::ostringstream out_;
  std::int64_t next_id_ = 100;
};

TEST_F(PipelineChannels, BotTargetAndNotificationModeChooseTheChannels) {
  // With no bot set up, the channel is absent from the record rather than failed, so an alert can
  // count as delivered and no bot retry is due.
  EXPECT_EQ(handle("desktop"), R"({"desktop": "delivered"})");
  EXPECT_EQ(handle("salvos"), R"({"saved_messages": "delivered"})");
  EXPECT_THAT(desktop_, ElementsAre("BUG detectado|Carla: um bug aqui"));
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_THAT(out_.str(), HasSubstr("🚨 Alerta delivered em 7s — Carla: um bug aqui\n"));  // on the pipeline's clock

  storage::set_setting(storage::kBotToken, kToken);  // no bot chat, no account id yet
  EXPECT_EQ(handle("desktop"), R"({"desktop": "delivered"})");
  EXPECT_TRUE(bot_.received().empty());

  storage::set_setting(storage::kTelegramUserId, std::to_string(kMe));
  // A desktop channel that answers false is recorded as plain "failed", with no error name after
  // it, and the other two channels are still used.
  desktop_answer_ = false;
  EXPECT_EQ(handle("ambos"), R"({"bot": "delivered", "desktop": "failed", "saved_messages": "delivered"})");
  ASSERT_EQ(bot_.received().size(), 1u);
  EXPECT_EQ(bot_.received()[0].path, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(nlohmann::json::parse(bot_.received()[0].body).value("chat_id", ""), std::to_string(kMe));
  EXPECT_EQ(storage::get_setting(storage::kMonitorNotificationError), "Falha no envio de alerta");

  storage::set_setting(storage::kBotToken, "");
  storage::set_setting(storage::kBotChatId, "424242");
  env_.vars["ZELOR_BOT_TOKEN"] = "  777:ENV  ";
  desktop_answer_ = true;
  // A refusal by the bot does not hold back the desktop: each channel has its own result in the
  // record.
  bot_.script({{403, R"({"ok": false, "error_code": 403})"}});
  EXPECT_EQ(handle("desktop"), R"({"bot": "failed: HTTPError", "desktop": "delivered"})");
  EXPECT_EQ(bot_.received().back().path, "/bot777:ENV/sendMessage");
  EXPECT_EQ(nlohmann::json::parse(bot_.received().back().body).value("chat_id", ""), "424242");
  EXPECT_THAT(out_.str(), HasSubstr("Não foi possível enviar o alerta pelo bot: "));

  // A setting read anew for every message beats the start value; empty means none.
  storage::set_setting(storage::kKeyword, "");
  EXPECT_EQ(handle("desktop"), "<none>");
}

TEST_F(PipelineChannels, TwoArrivalsOfOneMessageAreHandledOneAfterTheOther) {
  storage::set_setting(storage::kBotToken, kToken);
  storage::set_setting(storage::kBotChatId, "424242");
  Config config;
  config.keyword = "bug";
  config.notification_mode = "desktop";
  std::atomic<int> bot_calls{0};
  std::thread second;
  Channels channels;
  channels.desktop = [](const std::string&, const std::string&) { return true; };
  Pipeline* self = nullptr;
  telegram::Message message;
  message.chat_id = kGroup;
  message.id = std::int64_t{900} << 20;
  message.date = 1767261600;
  message.text = "um bug";
  channels.send_bot = [&](const std::string&, const std::string&, const std::string&, bool) {
    if (bot_calls++ == 0) {
      // The same message arrives again while the first delivery is under way.
      second = std::thread([&] { self->process_message(message); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  Pipeline pipeline(*port_, config, channels, Timing{}, env_, out_);
  self = &pipeline;
  pipeline.process_message(message);
  second.join();
  EXPECT_EQ(bot_calls, 1);  // the second found it delivered
  EXPECT_EQ(*storage::occurrence_delivery_status(kGroup, 900), "delivered");
}

class PipelineLongAlert : public PipelineChannels {
 protected:
  void SetUp() override {
    // Lets the first sendMessage through and fails the second, so part 1 arrives and part 2 does
    // not. It is set before the base SetUp, which copies the faults into the world.
    faults_ = {{{"method", "sendMessage"}, {"skip", 1}, {"times", 1}, {"send", "failed"}}};
    PipelineChannels::SetUp();
  }
};

TEST_F(PipelineLongAlert, ALongAlertGoesInNumberedPartsAndAFailedSecondPartFailsTheChannel) {
  // 4 + 3000 + 1 + 1500 = 4505 characters, above Telegram's limit of 4096 for one message, so two
  // parts are needed.
  std::string text = "bug " + std::string(3000, 'x') + " " + std::string(1500, 'y');
  EXPECT_EQ(handle("salvos", text), R"({"saved_messages": "failed: RPCError"})");
  auto parts = saved();
  // The part already sent stays in Saved Messages, yet the channel counts as failed: it is
  // delivered only when every part has gone through.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_THAT(parts[0], ::testing::EndsWith("\n\n[Parte 1/2]"));
  EXPECT_THAT(out_.str(), HasSubstr("Não foi possível enviar para Mensagens Salvas: "));
  EXPECT_THAT(out_.str(), HasSubstr("🚨 Alerta failed em "));
}

}  // namespace
}  // namespace zf::monitor
