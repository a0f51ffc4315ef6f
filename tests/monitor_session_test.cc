// run_monitor in this process, over the fake libtdjson, on a fake clock: the
// heartbeat and the retry keep their periods on the Env, so what must not
// happen yet is shown by the fake's waits, never by sleeping.
#include "storage/alert_store.h"
#include "storage/settings_table_internal.h"
#include "monitor/monitor_session.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor/monitor_error.h"
#include "monitor/pipeline.h"
#include "platform/time_text.h"
#include "telegram/telegram_errors.h"
#include "telegram/telegram_session.h"
#include "tests/fake_env.h"
#include "tests/pipeline_fixture.h"

namespace zf::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MonitorSession : public MonitorPipeline {
 protected:
  void SetUp() override {
    MonitorPipeline::SetUp();
    env_.vars["ZELOR_TELEGRAM_BOT_API_BASE"] = bot_.base();  // the bot channel reads it from run_monitor's Env
  }
  void TearDown() override {
    if (thread_.joinable()) end();
    MonitorPipeline::TearDown();
  }

  void run() {
    fake::write_world(session(), world_);
    // The client waits on TDLib's real time; the monitor's periods on env_.
    telegram::ClientOptions options = telegram::session_options(platform::Env::real(), 12345, "0123456789abcdef");
    options.request_timeout = 5s;
    client_ = std::make_unique<telegram::Client>(platform::Env::real(), options);
    client_->connect();
    thread_ = std::thread([this] {
      try {
        monitor::run_monitor(env_, *client_, config_, stop_request_);
      } catch (const telegram::TelegramError&) {
        // The revoked session below ends it.
      }
    });
  }
  void end() {
    fake::command(session(), {{"command", "revoke_session"}});
    thread_.join();
    client_->disconnect();
  }
  std::string beat_at(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
  }
  std::string heartbeat() { return storage::get_setting(storage::kMonitorConnectionHeartbeat); }
  // Waits until the retry loop has begun `count` waits of its period (the
  // first one included): each after a pass.
  bool retry_waits(std::size_t count) {
    return eventually([&] {
      auto waits = env_.waits();
      auto rounds = std::count(waits.begin(), waits.end(), monitor::Timing{}.retry_period);
      return static_cast<std::size_t>(rounds) >= count;
    });
  }

  monitor::Config config_ = [] {
    monitor::Config config;
    config.keyword = "bug";
    config.notification_mode = "desktop";
    return config;
  }();
  FakeEnv env_;
  monitor::StopRequest stop_request_;
  std::unique_ptr<telegram::Client> client_;
  std::thread thread_;
};

TEST_F(MonitorSession, HeartbeatAndRetryKeepTheirPeriodsOnTheEnvsClock) {
  choose(kGroup, "Promoções Brasil");
  use_bot();
  // Left by an earlier run with its bot channel failed: the retry's work.
  const double start = env_.wall_seconds();
  storage::save_occurrence({kGroup, 3, "Promoções Brasil", "Bruno", "bug antigo", "bug", std::nullopt,
                            platform::iso_utc(start - 60), 1});
  storage::update_delivery(kGroup, 3, "partial", {{"bot", "failed: HTTPError"}, {"desktop", "delivered"}});
  run();

  ASSERT_TRUE(env_.waits_begun(2));  // the retry's first wait, and the heartbeat's after the catch-up
  EXPECT_EQ(heartbeat(), beat_at(start));
  EXPECT_TRUE(bot_texts().empty());  // the first retry pass waits a whole period

  env_.advance(10s);
  ASSERT_TRUE(env_.waits_begun(3));  // one heartbeat period: a beat, no pass yet
  EXPECT_EQ(heartbeat(), beat_at(start + 10));
  EXPECT_TRUE(bot_texts().empty());

  env_.advance(10s);
  ASSERT_TRUE(env_.waits_begun(5));  // the retry period too
  EXPECT_THAT(bot_texts(), ElementsAre(HasSubstr("\nbug antigo\n")));
  EXPECT_EQ(*storage::occurrence_delivery_status(kGroup, 3), "delivered");
  EXPECT_EQ(heartbeat(), beat_at(start + 20));

  // Nothing chosen: the heartbeat says so at its next beat.
  choose(kGroup, "Promoções Brasil", false);
  env_.advance(10s);
  ASSERT_TRUE(env_.waits_begun(6));
  EXPECT_EQ(heartbeat(), "0");
  for (auto period : env_.waits()) EXPECT_TRUE(period == 10s || period == 20s) << period.count();

  end();
  EXPECT_EQ(heartbeat(), "0");
}

// A message the store refuses is kept and handled again after a back-off
// that doubles, waited on the Env's clock: nothing is tried again before the
// test advances it.
TEST_F(MonitorSession, AMessageTheStoreRefusesIsHandledAgainAfterADoublingBackOff) {
  choose(kGroup, "Promoções Brasil");
  run();
  ASSERT_TRUE(env_.waits_begun(2));  // the catch-up is over
  refuse_alerts(true);
  auto waited = [&](std::chrono::milliseconds period) {
    return eventually([&] {
      auto waits = env_.waits();
      return std::count(waits.begin(), waits.end(), period) > 0;  // by each idle worker
    });
  };
  const monitor::Timing timing;
  post(kGroup, {{"id", 3}, {"text", "bug recusado"}, {"sender_user_id", 501}});
  ASSERT_TRUE(waited(timing.held_retry));
  EXPECT_EQ(monitor_error(), monitor::kStoreRefused);
  env_.advance(timing.held_retry);
  ASSERT_TRUE(waited(2 * timing.held_retry));  // refused again
  EXPECT_FALSE(alert(kGroup, 3));

  refuse_alerts(false);
  env_.advance(2 * timing.held_retry);
  ASSERT_TRUE(eventually([&] { return alert(kGroup, 3) && alert(kGroup, 3)->status == "delivered"; }));
  // The dispatcher clears the error once the handling has returned, just
  // after the row reads as delivered.
  EXPECT_TRUE(eventually([&] { return monitor_error().empty(); })) << monitor_error();
  auto waits = env_.waits();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 4 * timing.held_retry), 0);
  end();
}

// A stop asked for while the monitor was still connecting is kept: the
// monitoring ends as soon as it is set up, in order.
TEST_F(MonitorSession, AStopRequestedBeforeTheMonitoringRunsEndsItAsSoonAsItStarts) {
  choose(kGroup, "Promoções Brasil");
  stop_request_.request();
  run();
  thread_.join();
  client_->disconnect();
  EXPECT_EQ(heartbeat(), "0");
}

// A file from before the delivery columns reads every old alert as
// "pending": history, never sent again however many passes go by, while an
// alert cut short under this version is finished at the start.
TEST_F(MonitorSession, AlertsStoredBeforeTheDeliveryColumnsExistedStayUnsentPassAfterPass) {
  store_alerts_of_an_older_file(env_.wall_seconds());
  choose(kGroup, "Promoções Brasil");
  use_bot();
  config_.notification_mode = "salvos";
  run();

  ASSERT_TRUE(retry_waits(1));  // the pending alerts were looked at before the first wait
  EXPECT_EQ(*storage::occurrence_delivery_status(kGroup, 7), "delivered");
  env_.advance(monitor::Timing{}.retry_period);
  ASSERT_TRUE(retry_waits(2));
  env_.advance(monitor::Timing{}.retry_period);
  ASSERT_TRUE(retry_waits(3));  // two more passes over the failed and the pending
  EXPECT_THAT(saved_texts(), ElementsAre(HasSubstr("\nbug interrompido\n")));
  EXPECT_TRUE(bot_texts().empty());
  EXPECT_EQ(*storage::occurrence_delivery_status(kGroup, 1), "pending");
  EXPECT_EQ(alert(kGroup, 2)->details, "{}");
}

}  // namespace
}  // namespace zf::testing
