// No alert lost to the monitor's ends: kills at any moment, restarts, a
// store that refuses for a while. The real monitor against the fake
// libtdjson and a local Bot API; what is stored and what the channels got is
// compared with what Telegram was sent.
#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/settings_table_internal.h"
#include "monitor/monitor_error.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/time_text.h"
#include "tests/dashboard_test_fixture.h"
#include "tests/pipeline_fixture.h"

namespace zf::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::int64_t kOtherGroup = -1001000000003;  // "Arquivado e principal"
constexpr char kAllDelivered[] = R"({"bot": "delivered", "desktop": "delivered", "saved_messages": "delivered"})";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t seen = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
  return seen;
}

class MonitorRecovery : public MonitorPipeline {
 protected:
  void SetUp() override {
    MonitorPipeline::SetUp();
    choose(kGroup, "Promoções Brasil");
    storage::set_setting(storage::kKeyword, "bug");
  }
  // The fake deletes each command file once applied; its world, rewritten
  // meanwhile, is not read here (under Wine a read can meet the file
  // half-replaced).
  bool commands_applied() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session() / "fake_control", ec))
      if (entry.path().extension() == ".json") return false;
    return true;
  }
  bool delivered(std::int64_t message_id) {
    auto stored = alert(kGroup, message_id);
    return stored && stored->status == "delivered";
  }
};

TEST_F(MonitorRecovery, AMessageOfTheCheckpointsOwnSecondIsCaughtUpAfterAStop) {
  use_bot();
  testing::set_env("NOTIFICATION_MODE", "desktop");
  start();
  const std::int64_t second = now_seconds() + 5;
  post(kGroup, {{"id", 3}, {"date", second}, {"text", "bug um"}});
  ASSERT_TRUE(alerted(1)) << out() << err();
  ASSERT_EQ(checkpoint(kGroup), platform::iso_utc(second));
  stop();

  // Sent in the same second, after the monitor had stopped.
  while_down([&](fake::Json& world) { add_message(world, kGroup, {{"id", 4}, {"date", second}, {"text", "bug dois"}}); });
  start();
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 4) && alert(kGroup, 4)->status == "delivered"; })) << out();
  EXPECT_THAT(alert_ids(), ElementsAre(3, 4));
  EXPECT_THAT(bot_texts(), ElementsAre(HasSubstr("\nbug um\n"), HasSubstr("\nbug dois\n")));  // #3 not again
}

TEST_F(MonitorRecovery, ALiveMessageDuringTheCatchUpNeverMovesTheCheckpointPastWhatIsNotStored) {
  testing::set_env("NOTIFICATION_MODE", "desktop");
  const std::int64_t now = now_seconds();
  storage::set_setting(storage::last_message_scan_at_key(kGroup), platform::iso_utc(now - 3600));
  add_history(kGroup, {{"id", 5}, {"date", now - 600}, {"text", "bug perdido"}, {"sender_user_id", 502}});
  // The caught-up alert waits for its author...
  world_["faults"] = {{{"method", "getUser"}, {"delay_ms", 30000}}};
  start(false);
  ASSERT_TRUE(fake::eventually([&] { return td_sent("getUser") >= 1; })) << err();
  // ...while a live message of the same chat is handled at once.
  post(kGroup, {{"id", 6}, {"text", "nada"}});
  ASSERT_TRUE(fake::eventually([&] { return checkpoint(kGroup) == platform::iso_utc(now - 600); })) << checkpoint(kGroup);
  stop();  // before #5 was stored

  while_down([](fake::Json& world) { world["faults"] = fake::Json::array(); });
  start();
  EXPECT_THAT(alert_ids(), ElementsAre(5));
  EXPECT_EQ(alert(kGroup, 5)->status, "delivered");
}

// TDLib sends no update for a message that arrives while it is still
// connecting, after a first look at the history would have been taken: the
// history is read once the connection is ready, from the checkpoint held
// since the start.
TEST_F(MonitorRecovery, AMessageThatArrivesWhileTheConnectionIsStillConnectingIsReadOnceReady) {
  testing::set_env("NOTIFICATION_MODE", "desktop");
  world_["connecting_ms"] = 2000;
  start(false);
  ASSERT_TRUE(fake::eventually([&] { return td_sent("openChat") >= 1; })) << err();
  // Past any history read made while connecting.
  fake::eventually([&] { return td_sent("getChatHistory") >= 1; }, std::chrono::milliseconds(300));
  post(kGroup, {{"id", 3}, {"text", "bug conectando"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return commands_applied(); }));
  // Once ready, a live message moves the checkpoint on.
  ASSERT_TRUE(fake::eventually([&] {
    std::string beat = storage::get_setting(storage::kMonitorConnectionHeartbeat);
    return !beat.empty() && beat != "0";
  })) << err();
  post(kGroup, {{"id", 4}, {"text", "bug pronto"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return delivered(4); })) << out() << err();
  EXPECT_TRUE(fake::eventually([&] { return delivered(3); })) << out() << err();
}

// The same after a network drop in the middle of a stream: what arrived
// while it was down comes as no update, then or later.
TEST_F(MonitorRecovery, AMessageThatArrivesWhileTheNetworkIsDownIsReadOnceReadyAgain) {
  testing::set_env("NOTIFICATION_MODE", "desktop");
  start();
  post(kGroup, {{"id", 3}, {"text", "bug antes"}, {"sender_user_id", 501}});
  ASSERT_TRUE(alerted(1)) << out() << err();
  fake::command(session(), {{"command", "network"}, {"up", false}});
  post(kGroup, {{"id", 4}, {"text", "nada"}, {"sender_user_id", 501}});
  post(kGroup, {{"id", 5}, {"text", "bug durante"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return commands_applied(); }));
  fake::command(session(), {{"command", "network"}, {"up", true}});
  post(kGroup, {{"id", 6}, {"text", "bug depois"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return delivered(6); })) << out() << err();
  EXPECT_TRUE(fake::eventually([&] { return delivered(5); })) << out() << err();
  EXPECT_THAT(alert_ids(), ::testing::UnorderedElementsAre(3, 5, 6));
}

TEST_F(MonitorRecovery, APendingAlertIsFinishedAtTheNextStartOnlyOnTheChannelsLeft) {
  use_bot();
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;saved_part=60000");
  world_["faults"] = {{{"method", "sendMessage"}, {"times", 1}, {"send", "hang"}}};
  start();
  // Dated before what the next catch-up reads (an old message's edit, say).
  const std::int64_t sent_at = now_seconds() - 3600;
  post(kGroup, {{"id", 3}, {"date", sent_at}, {"text", "bug travado"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return td_sent("sendMessage") == 1; })) << err();
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 3) && alert(kGroup, 3)->details.find("desktop") != std::string::npos; }));
  stop();  // Saved Messages never answered
  EXPECT_EQ(alert(kGroup, 3)->status, "pending");
  EXPECT_EQ(alert(kGroup, 3)->details, R"({"bot": "delivered", "desktop": "delivered"})");

  while_down([](fake::Json& world) { world["faults"] = fake::Json::array(); });
  storage::set_setting(storage::last_message_scan_at_key(kGroup), platform::iso_utc(now_seconds()));
  start();
  ASSERT_TRUE(fake::eventually([&] { return out().find("✅ Alerta pendente concluído (delivered): mensagem 3\n") !=
                                            std::string::npos; }))
      << out() << err();
  EXPECT_EQ(alert(kGroup, 3)->status, "delivered");
  EXPECT_EQ(alert(kGroup, 3)->details, kAllDelivered);
  EXPECT_EQ(bot_texts().size(), 1u);
  EXPECT_EQ(count_of(out(), "Bruno Souza: bug travado\n"), 1u);  // the desktop, once
  EXPECT_THAT(saved_texts(), ElementsAre(HasSubstr("\nbug travado\n")));
}

// The dashboard's stop (SIGTERM; the stop event on Windows) lets the alert
// in hand reach every channel, with the client still connected, and ends
// through the orderly clean-up: status 0, no PID file, the heartbeat reset,
// the session free for the next monitor at once.
TEST_F(MonitorRecovery, AStopRequestFinishesTheAlertInHandAndEndsInOrder) {
  use_bot();
  world_["faults"] = {{{"method", "sendMessage"}, {"times", 1}, {"delay_ms", 1500}}};
  start();
  post(kGroup, {{"id", 3}, {"text", "bug em curso"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return td_sent("sendMessage") == 1; })) << err();
  ASSERT_TRUE(alert(kGroup, 3));
  ASSERT_EQ(alert(kGroup, 3)->status, "pending");  // Saved Messages has not confirmed yet

  ASSERT_TRUE(platform::terminate_process(child_->pid()));
  EXPECT_EQ(wait_end(), std::optional<int>(0)) << err();
  EXPECT_EQ(alert(kGroup, 3)->status, "delivered");
  EXPECT_EQ(alert(kGroup, 3)->details, kAllDelivered);
  EXPECT_FALSE(std::filesystem::exists(data() / ".monitor_bug.pid"));
  EXPECT_EQ(storage::get_setting(storage::kMonitorConnectionHeartbeat), "0");
  EXPECT_EQ(err(), "");

  child_.reset();
  start();
  EXPECT_EQ(bot_texts().size(), 1u);
  EXPECT_EQ(saved_texts().size(), 1u);
}

// A stop that cannot finish (Saved Messages never answers) is forced by a
// second request, as the dashboard's kill would; the alert stays pending for
// the next start.
TEST_F(MonitorRecovery, ASecondStopRequestEndsAMonitorThatIsStillFinishing) {
  use_bot();
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;saved_part=60000");
  world_["faults"] = {{{"method", "sendMessage"}, {"times", 1}, {"send", "hang"}}};
  start();
  post(kGroup, {{"id", 3}, {"text", "bug travado"}, {"sender_user_id", 501}});
  ASSERT_TRUE(fake::eventually([&] { return td_sent("sendMessage") == 1; })) << err();
  auto heartbeat = [] { return storage::get_setting(storage::kMonitorConnectionHeartbeat); };
  ASSERT_TRUE(fake::eventually([&] { return !heartbeat().empty() && heartbeat() != "0"; })) << err();

  ASSERT_TRUE(platform::terminate_process(child_->pid()));
  // The loop has ended and the heartbeat is reset; the alert in hand keeps
  // it from going further.
  ASSERT_TRUE(fake::eventually([&] { return heartbeat() == "0"; })) << err();
  EXPECT_FALSE(child_->wait_for(std::chrono::milliseconds(0)).has_value());  // still finishing
  ASSERT_TRUE(platform::terminate_process(child_->pid()));
  EXPECT_EQ(wait_end(), std::optional<int>(143));
  EXPECT_EQ(alert(kGroup, 3)->status, "pending");
}

// A file from before the delivery columns reads every old alert as
// "pending": those are history, not deliveries cut short, and sending them
// would flood the bot, the desktop and Saved Messages with old alerts.
TEST_F(MonitorRecovery, AlertsStoredBeforeTheDeliveryColumnsExistedAreNotSentAgain) {
  store_alerts_of_an_older_file(static_cast<double>(now_seconds()));
  use_bot();
  testing::set_env("NOTIFICATION_MODE", "salvos");
  start();
  // At the start; the passes after it send nothing either (on a fake clock:
  // MonitorSession.AlertsStoredBeforeTheDeliveryColumnsExistedStayUnsentPassAfterPass).
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 7)->status == "delivered"; })) << out() << err();
  EXPECT_THAT(saved_texts(), ElementsAre(HasSubstr("\nbug interrompido\n")));
  EXPECT_TRUE(bot_texts().empty());
  EXPECT_EQ(alert(kGroup, 1)->status, "pending");
  EXPECT_EQ(alert(kGroup, 2)->details, "{}");
}

TEST_F(MonitorRecovery, AnAlertTheStoreRefusesIsKeptAndTheCheckpointStaysBeforeIt) {
  testing::set_env("NOTIFICATION_MODE", "desktop");
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;held=100");
  start();
  EXPECT_EQ(monitor_error(), "");
  refuse_alerts(true);
  const std::int64_t at = now_seconds();
  post(kGroup, {{"id", 3}, {"date", at}, {"text", "bug recusado"}});
  ASSERT_TRUE(fake::eventually([&] { return monitor_error() == monitor::kStoreRefused; })) << err();
  post(kGroup, {{"id", 4}, {"date", at + 30}, {"text", "nada"}});
  // A later message moves the checkpoint only up to the one not stored.
  ASSERT_TRUE(fake::eventually([&] { return checkpoint(kGroup) == platform::iso_utc(at); })) << checkpoint(kGroup);
  ASSERT_TRUE(fake::eventually([&] { return count_of(err(), "mensagem 3 do chat") >= 3; })) << err();  // tried again
  stop();  // while it is kept only in memory

  refuse_alerts(false);
  start();
  EXPECT_THAT(alert_ids(), ElementsAre(3));  // found again by the catch-up
  EXPECT_EQ(alert(kGroup, 3)->status, "delivered");
  EXPECT_EQ(monitor_error(), "");

  // The store comes back while the monitor runs: stored, and the error gone.
  refuse_alerts(true);
  post(kGroup, {{"id", 5}, {"date", at + 40}, {"text", "bug de novo"}});
  ASSERT_TRUE(fake::eventually([&] { return monitor_error() == monitor::kStoreRefused; })) << err();
  refuse_alerts(false);
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 5) && alert(kGroup, 5)->status == "delivered"; })) << err();
  ASSERT_TRUE(fake::eventually([&] { return monitor_error().empty(); }));
  EXPECT_THAT(alert_ids(), ElementsAre(3, 5));
}

// Longer than the store's busy time-out: the monitor can write nothing, yet
// the dashboard's status (which the tray reads) says so until it is stored.
TEST_F(MonitorRecovery, WhileAnotherProcessHoldsTheStoreTheStatusSaysSoUntilTheAlertIsStored) {
  testing::set_env("NOTIFICATION_MODE", "desktop");
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=200;heartbeat=100;held=200");
  start();
  storage::set_setting(storage::kMonitorEnabled, "0");  // the dashboard starts no monitor of its own
  Dashboard dashboard(data(), {{"ZELOR_TEST_MONITOR_COMMAND", stand_in_monitor()}});
  auto status = [&] {
    auto res = dashboard.client().Get("/status");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  ASSERT_EQ(status()["running"], true);
  ASSERT_EQ(status()["monitor_error"], "");
  {
    SQLite::Database holder(storage::db_path().string(), SQLite::OPEN_READWRITE, 5000);
    holder.exec("BEGIN IMMEDIATE");  // waits out the monitor's own short writes
    post(kGroup, {{"id", 3}, {"text", "bug na espera"}});
    ASSERT_TRUE(fake::eventually([&] { return status()["monitor_error"] == monitor::kStoreRefused; },
                                 std::chrono::seconds(20)))
        << err();
    holder.exec("ROLLBACK");
  }
  ASSERT_TRUE(fake::eventually([&] { return alert(kGroup, 3) && alert(kGroup, 3)->status == "delivered"; },
                               std::chrono::seconds(20)))
      << err();
  ASSERT_TRUE(fake::eventually([&] { return status()["monitor_error"] == ""; }));
  EXPECT_EQ(status()["running"], true);

  // What a killed monitor left behind is not reported.
  stop();
  write_file(data() / ".monitor_bug.error", monitor::kStoreRefused);
  EXPECT_EQ(status()["running"], false);
  EXPECT_EQ(status()["monitor_error"], "");
}

// Dozens of kills at random moments (a fixed seed) while alerts stream into
// two chats from the moment each monitor starts, through a connecting phase
// of random length in which TDLib sends no update for them, some arriving
// while no monitor runs; after the last start and one retry period every
// keyword message is stored once and delivered on every channel.
TEST_F(MonitorRecovery, RandomKillsWhileMessagesStreamInLoseNoAlert) {
  choose(kOtherGroup, "Arquivado e principal");
  use_bot();
  testing::set_env("ZELOR_MONITOR_TIMING", "retry=300;heartbeat=100;heartbeat_timeout=300;saved_part=3000;held=100");
  std::mt19937 random(20250611);
  auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const std::int64_t chats[] = {kGroup, kOtherGroup};
  std::map<std::int64_t, std::int64_t> next_id = {{kGroup, 1}, {kOtherGroup, 1}};
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> expected;  // keyword messages and their text
  std::map<std::pair<std::int64_t, std::int64_t>, std::string> how;       // how each was sent, for a failure
  int kills = 0;
  auto message = [&](std::int64_t chat) {
    std::int64_t id = next_id[chat]++;
    bool keyword = between(0, 1) == 1;
    std::string text = std::string(keyword ? "bug " : "nada ") + (chat == kGroup ? "a" : "b") + std::to_string(id);
    if (keyword) expected[{chat, id}] = text;
    how[{chat, id}] = "live before kill " + std::to_string(kills + 1);
    return fake::Json{{"id", id}, {"text", text}, {"sender_user_id", 501}};
  };

  auto connecting_phase = [&] {
    const int stretch = between(0, 300);
    if (!std::filesystem::exists(session() / "fake_world.json")) world_["connecting_ms"] = stretch;
    else while_down([&](fake::Json& world) { world["connecting_ms"] = stretch; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kills < 40 && std::chrono::steady_clock::now() < deadline) {
    connecting_phase();
    start(false);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(between(20, 600));
    while (std::chrono::steady_clock::now() < kill_at) {
      std::int64_t chat = chats[between(0, 1)];
      post(chat, message(chat));
      std::this_thread::sleep_for(std::chrono::milliseconds(between(5, 60)));
    }
    stop();
    ++kills;
    if (between(0, 2) == 0) {
      // Sent while no monitor ran; TDLib replays some of it at the next start.
      while_down([&](fake::Json& world) {
        for (int n = between(1, 3); n > 0; --n) {
          std::int64_t chat = chats[between(0, 1)];
          fake::Json m = message(chat);
          m["date"] = now_seconds();
          m["replay"] = between(0, 1) == 1;
          how[{chat, m["id"].get<std::int64_t>()}] =
              std::string("down after kill ") + std::to_string(kills) + (m["replay"].get<bool>() ? ", replayed" : ", not replayed");
          add_message(world, chat, m);
        }
      });
    }
  }
  connecting_phase();
  start(false);

  struct Row {
    std::string status, details;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Row> rows;
  auto read_rows = [&] {
    rows.clear();
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT chat_id, message_id, delivery_status, delivery_details FROM occurrences");
    while (stmt.executeStep())
      rows[{stmt.getColumn(0).getInt64(), stmt.getColumn(1).getInt64()}] = {stmt.getColumn(2).getString(),
                                                                           stmt.getColumn(3).getString()};
    if (rows.size() != expected.size()) return false;
    for (const auto& [key, row] : rows)
      if (row.status != "delivered") return false;
    return true;
  };
  auto missing = [&] {
    std::string text;
    const fake::Json world = fake::read_world(session());
    for (const auto& [key, message_text] : expected) {
      if (rows.count(key) && rows[key].status == "delivered") continue;
      bool in_world = false;
      for (const auto& chat : world["chats"])
        if (chat["id"] == key.first)
          for (const auto& m : chat["messages"])
            if (m.value("id", std::int64_t{0}) == key.second) {
              in_world = true;
              text += "dated " + platform::iso_utc(m.value("date", std::int64_t{0})) + " ";
            }
      text += message_text + " (" + how[key] + (rows.count(key) ? ", " + rows[key].status : ", not stored") +
              (in_world ? ")\n" : ", not in the fake's world)\n");
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(session() / "fake_control", ec))
      text += "  left: " + platform::path_utf8(entry.path().filename()) + "\n";
    return text + "checkpoints: " + checkpoint(kGroup) + ", " + checkpoint(kOtherGroup) + "\n";
  };
  ASSERT_TRUE(fake::eventually(read_rows, std::chrono::seconds(30)))
      << rows.size() << " of " << expected.size() << " after " << kills << " kills\n" << missing() << err();
  ASSERT_GE(kills, 20);

  const std::string output = out();
  // The desktop notification: printed on Linux, queued for the tray's
  // balloon on Windows (no tray takes it here).
  auto on_desktop = [&](const std::string& text) -> std::size_t {
    if (platform::current_system() != platform::System::kWindows)
      return count_of(output, "Bruno Souza: " + text + "\n");
    auto conn = storage::connect();
    auto stmt = conn.prepare("SELECT COUNT(*) FROM native_notifications WHERE body = ?");
    stmt.bind(1, "Bruno Souza: " + text);
    return stmt.executeStep() ? static_cast<std::size_t>(stmt.getColumn(0).getInt64()) : 0;
  };
  std::vector<std::string> bot = bot_texts(), saved = saved_texts();
  std::size_t bot_repeats = 0, saved_repeats = 0;
  for (const auto& [key, text] : expected) {
    ASSERT_TRUE(rows.count(key)) << text;
    EXPECT_EQ(rows[key].details, kAllDelivered) << text;
    auto sent = [&](const std::vector<std::string>& texts) {
      return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
        return t.find("\n" + text + "\n") != std::string::npos;
      }));
    };
    std::size_t on_bot = sent(bot), on_saved = sent(saved);
    EXPECT_GE(on_bot, 1u) << text;
    EXPECT_GE(on_saved, 1u) << text;
    EXPECT_GE(on_desktop(text), 1u) << text;
    bot_repeats += on_bot > 1 ? on_bot - 1 : 0;
    saved_repeats += on_saved > 1 ? on_saved - 1 : 0;
  }
  // A kill between a channel's delivery and its record sends that channel
  // again, never the whole alert: rare, as that moment is short.
  EXPECT_LE(bot_repeats + saved_repeats, static_cast<std::size_t>(kills));
  std::cout << kills << " kills, " << expected.size() << " alerts, repeated: " << bot_repeats << " on the bot, "
            << saved_repeats << " in Saved Messages\n";
}

}  // namespace
}  // namespace zf::testing
