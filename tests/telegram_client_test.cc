// The Telegram client against the fake libtdjson, in this process.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "telegram/tdjson_library.h"
#include "telegram/telegram_client.h"
#include "telegram/telegram_errors.h"
#include "tests/fake_env.h"
#include "tests/fake_tdjson/fake_world.h"
#include "tests/test_support.h"

namespace zf::telegram {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fake = testing::fake_td;

// Drives Client end to end against a fake tdjson library loaded into the test process. A fixture
// test writes a JSON world (chats, messages, login state, faults) into the session directory and
// connects a client to it. It then steers the running fake with command files and checks what the
// client returns or hands to its handlers, and often also the fake's request log or the world it
// stored back. The library path and the log path go into the environment before a test builds its
// client. Tests that run the loop leave it through disconnect(), called from a handler or by
// LoopLimit, or through the error that ends it.
class TelegramClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library is loaded once per process: every client test uses the fake.
    testing::set_env("ZELOR_TDJSON_PATH", fake::library_path());
    // The log lies in this test's own scratch directory, so the request counts taken from it start
    // at zero for each test.
    testing::set_env("ZELOR_FAKE_TDJSON_LOG", log_path());
  }
  // Runs before dir_ is destroyed, so the variable does not go on naming a directory that is about
  // to be removed.
  void TearDown() override { testing::unset_env("ZELOR_FAKE_TDJSON_LOG"); }

  std::filesystem::path session() const { return dir_ / "monitor_bug"; }
  // Beside the session directory, not in it, so the log does not mix with the session's own files.
  std::filesystem::path log_path() const { return dir_ / "requests.jsonl"; }

  // Writes the world first, because the fake finds it in the session directory when the client
  // connects. The time-out becomes the client's request_timeout, so a test that provokes time-outs
  // passes a short one. The caller owns the client; kept as a local of the test, it is gone before
  // the fixture removes the directory.
  std::unique_ptr<Client> connected(const fake::Json& world, std::chrono::milliseconds timeout = 5s) {
    fake::write_world(session(), world);
    ClientOptions options;
    options.session_dir = session();
    options.api_id = 12345;
    options.api_hash = "0123456789abcdef";
    options.request_timeout = timeout;
    auto client = std::make_unique<Client>(platform::Env::real(), options);
    client->connect();
    return client;
  }

  TempDir dir_;
};

// Disconnects `client` from another thread after `limit` unless ended
// first, so that a loop whose awaited message never comes fails the test
// instead of hanging it.
class LoopLimit {
 public:
  // The client must outlive this object, because the thread holds a reference to it.
  LoopLimit(Client& client, std::chrono::milliseconds limit)
      : thread_([this, &client, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers both a spurious wake-up and a destructor that set the flag before
          // this wait began. wait_for returns the predicate's last value, so false means the limit
          // passed with the loop still running.
          if (!ended_.wait_for(lock, limit, [&] { return done_; })) client.disconnect();
        }) {}
  // Ends the wait early and joins, so no disconnect() can come from this thread once the scope is
  // left.
  ~LoopLimit() {
    {
      // The flag changes under the mutex: set without it, the change could fall between the
      // thread's check and its sleep, and the thread would sleep on to the limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  // Declared last because members are built in declaration order: the thread starts in the
  // constructor and uses the mutex, the condition variable and the flag at once.
  std::thread thread_;
};

TEST_F(TelegramClientTest, ConnectReportsTheStoredAuthorizationWithLogSettingsFirst) {
  struct Case {
    const char* auth;
    AuthState expected;
  } cases[] = {{"wait_phone", AuthState::kWaitPhoneNumber},
               {"wait_code", AuthState::kWaitCode},
               {"wait_password", AuthState::kWaitPassword},
               {"ready", AuthState::kReady}};
  // Each round's client is destroyed at the end of its iteration, which frees the session for the
  // next client on the same directory.
  for (const auto& c : cases) {
    auto world = fake::sample_world();
    world["auth"] = c.auth;
    auto client = connected(world);
    EXPECT_EQ(client->auth_state(), c.expected) << c.auth;
    EXPECT_EQ(client->is_authorized(), c.expected == AuthState::kReady);
  }
  // TDLib's verbose default log goes to standard error unless it is set
  // before the first client exists.
  auto log = fake::read_log(log_path());
  // The log covers all four rounds, so a setLogStream sent after the first client id was created
  // fails the test, whichever round sent it.
  bool first_client_seen = false;
  for (const auto& line : log) {
    if (line["call"] == "td_create_client_id") first_client_seen = true;
    if (line["call"] == "td_execute" && line["request"]["@type"] == "setLogStream") {
      EXPECT_FALSE(first_client_seen);
    }
  }
  for (const auto& line : log) {
    if (line["call"] == "td_send" && line["request"]["@type"] == "setTdlibParameters") {
      EXPECT_EQ(line["request"]["database_directory"], session().string());
      EXPECT_EQ(line["request"]["use_message_database"], true);
    }
  }
}

TEST_F(TelegramClientTest, DialogsFollowEachListToItsEndAndKeepOneCopyOfAChatInBoth) {
  auto world = fake::sample_world();
  world["load_chunk"] = 2;  // several loadChats rounds before the 404
  auto client = connected(world);

  // The archive is asked for alone first; all_dialogs() must still return both lists in full
  // afterwards.
  auto archive = client->dialogs(ChatList::kArchive);
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_TRUE(archive[0].archived);

  auto all = client->all_dialogs();
  std::vector<std::int64_t> ids;
  for (const auto& d : all) ids.push_back(d.id);
  // Main list first, then the archive. Six main chats and two archived ones give seven ids,
  // because -1001000000003 is in both and keeps its place from the main list.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-1001000000001, -1001000000002, -4001, 501, 503, -1001000000003,
                                            -1001000000004}));
  EXPECT_FALSE(all[5].archived);  // in both lists: as found in the main list
  EXPECT_TRUE(all[6].archived);

  EXPECT_EQ(all[0].title, "Promoções Brasil");
  EXPECT_EQ(all[0].username.value_or(""), "promobr");
  EXPECT_TRUE(all[0].is_group());
  // A channel is neither a group nor a user, so both predicates must say no.
  EXPECT_FALSE(all[1].is_group());
  EXPECT_FALSE(all[1].is_user());
  EXPECT_TRUE(all[2].is_group());
  EXPECT_FALSE(all[2].username.has_value());
  EXPECT_TRUE(all[3].is_user());
  EXPECT_TRUE(all[4].is_user());
  EXPECT_EQ(all[3].title, "Bruno Souza");
  // A lower bound: six main chats at two a round take three requests, and the one that meets the
  // end of the list makes four. The archive's requests come on top.
  EXPECT_GE(fake::count_sent(fake::read_log(log_path()), "loadChats"), 4);
}

TEST_F(TelegramClientTest, HistoryIsNewestFirstAcrossPagesAsShortAsOneMessage) {
  auto world = fake::sample_world();
  auto& messages = world["chats"][0]["messages"];
  messages = fake::Json::array();
  // Server ids run from 1 to 250 and each text carries its id, so a gap, a repeat or a swap
  // between pages shows up at its exact index.
  for (int i = 1; i <= 250; ++i)
    messages.push_back({{"id", i}, {"date", 1700000000 + i}, {"text", "m" + std::to_string(i)}, {"sender_user_id", 501}});
  // The first page holds one message and later ones at most seven, so 250 messages need 1 + 36
  // pages (249 / 7 is a little over 35). A short page must not be taken for the end of the
  // history.
  world["history_first_page"] = 1;
  world["page_size"] = 7;
  auto client = connected(world);

  // The limit is far above 250, so the end of the history stops the paging here, not the limit.
  auto all = client->chat_history(-1001000000001, 2000);
  ASSERT_EQ(all.size(), 250u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Index 0 holds id 250 and index 249 holds id 1.
    EXPECT_EQ(all[i].server_id().value_or(0), 250 - static_cast<std::int64_t>(i));
    EXPECT_EQ(all[i].text.value_or(""), "m" + std::to_string(250 - i));
  }
  // TDLib keeps a server message id shifted left by 20 bits: 250 becomes 262144000, and
  // server_id() gives 250 back.
  EXPECT_EQ(all[0].id, std::int64_t{250} << 20);
  EXPECT_EQ(all[0].sender_kind, Message::SenderKind::kUser);
  // The limit falls inside a page: 1 + 7 + 7 is 15 and another full page would make 22, so the
  // result must stop at exactly 20.
  EXPECT_EQ(client->chat_history(-1001000000001, 20).size(), 20u);
  // A chat without messages gives an empty list, not an error.
  EXPECT_TRUE(client->chat_history(-4001, 2000).empty());
}

TEST_F(TelegramClientTest, MessageFieldsChatAndSender) {
  auto world = fake::sample_world();
  // Neither message names a sender, so the channel itself must be reported as the sender.
  world["chats"][1]["messages"] = fake::Json::parse(R"([
    {"id": 5, "date": 1700000500, "media": "photo", "caption": "foto com BUG"},
    {"id": 6, "date": 1700000600, "media": "sticker"}
  ])");
  auto client = connected(world);

  auto channel = client->chat_history(-1001000000002, 10);
  ASSERT_EQ(channel.size(), 2u);
  // Newest first puts the sticker, id 6, at index 0 and the photo, id 5, at index 1.
  EXPECT_FALSE(channel[0].text.has_value());  // media without caption
  EXPECT_EQ(channel[1].text.value_or(""), "foto com BUG");
  EXPECT_EQ(channel[1].sender_kind, Message::SenderKind::kChat);
  EXPECT_EQ(client->message_sender(channel[1]).title.value_or(""), "Canal de Ofertas");
  auto chat = client->message_chat(channel[1]);
  EXPECT_EQ(chat.title.value_or(""), "Canal de Ofertas");
  EXPECT_EQ(chat.username.value_or(""), "ofertas");

  auto group = client->chat_history(-1001000000001, 10);
  auto sender = client->message_sender(group[0]);
  EXPECT_EQ(sender.first_name.value_or(""), "Carla");
  // A missing last name stays absent; it does not become an empty string.
  EXPECT_FALSE(sender.last_name.has_value());
  EXPECT_EQ(client->message_chat(group[0]).username.value_or(""), "promobr");

  auto me = client->me();
  EXPECT_EQ(me.id, 700100200);
  EXPECT_EQ(me.username.value_or(""), "analima");
  EXPECT_EQ(me.phone.value_or(""), "5511987654321");
}

TEST_F(TelegramClientTest, TimedOutRequestsFailAndTheirLateAnswersAreDiscarded) {
  auto world = fake::sample_world();
  // The answer comes after 300 ms but the client waits 100 ms, so the first call times out with
  // its answer still on the way. The fault applies once, which lets the second getMe at the end
  // succeed.
  world["faults"] = fake::Json::parse(R"([{"method": "getMe", "delay_ms": 300, "times": 1}])");
  auto client = connected(world, 100ms);
  // The counter is static and shared by the whole process, so the test compares it with its value
  // before the call instead of with zero.
  long discarded_before = TdInstance::discarded_answers();
  try {
    client->me();
    FAIL() << "expected a time-out";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kTimeout);
  }
  // The late getMe answer must not be taken for the next request's answer.
  ASSERT_TRUE(fake::eventually([&] { return TdInstance::discarded_answers() > discarded_before; }, 2s));
  // message_chat() needs no more than the chat id, so a message built by hand will do.
  Message m;
  m.chat_id = 501;
  EXPECT_EQ(client->message_chat(m).title.value_or(""), "Bruno Souza");
  EXPECT_EQ(client->me().first_name, "Ana");
}

TEST_F(TelegramClientTest, NewAndEditedMessagesReachTheHandlersOnTheLoopThread) {
  auto client = connected(fake::sample_world());
  std::vector<Message> fresh, edited;
  std::thread::id loop_thread;
  // The first message triggers its own edit, and the edit's handler ends the loop. The command
  // takes a server id, hence server_id() and not the shifted id.
  client->on_new_message([&](const Message& m) {
    fresh.push_back(m);
    loop_thread = std::this_thread::get_id();
    if (fresh.size() == 1)
      fake::command(session(), {{"command", "edit_message"},
                                {"chat_id", -1001000000001},
                                {"message", {{"id", m.server_id().value_or(0)}, {"text", "agora com BUG"}}}});
  });
  client->on_edited_message([&](const Message& m) {
    edited.push_back(m);
    client->disconnect();
  });
  // Posted before the loop starts, so the message has to reach the handler once the loop runs.
  fake::command(session(), {{"command", "new_message"},
                            {"chat_id", -1001000000001},
                            {"message", {{"id", 40}, {"date", 1700001000}, {"text", "sem nada"}, {"sender_user_id", 501}}}});
  client->run_until_disconnected();

  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text.value_or(""), "sem nada");
  EXPECT_EQ(fresh[0].server_id().value_or(0), 40);
  // The loop runs on the thread that called run_until_disconnected(), so the handlers can touch
  // the test's locals without a lock.
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].text.value_or(""), "agora com BUG");
  EXPECT_EQ(edited[0].date, 1700001000);  // the date it was first sent
  EXPECT_GT(edited[0].edit_date, 0);
}

TEST_F(TelegramClientTest, AnEditWhoseMessageDoesNotArriveInTimeLeavesTheLoopRunning) {
  auto world = fake::sample_world();
  // The inner pairs form one object and the outer braces make it an array of one fault.
  world["faults"] = {{{"method", "getMessage"}, {"times", 1}, {"hang", true}}};
  auto client = connected(world, 200ms);
  std::vector<Message> fresh, edited;
  client->on_edited_message([&](const Message& m) { edited.push_back(m); });
  client->on_new_message([&](const Message& m) {
    fresh.push_back(m);
    client->disconnect();
  });
  fake::command(session(), {{"command", "edit_message"},
                            {"chat_id", -1001000000001},
                            {"message", {{"id", 2}, {"text", "BUG editado"}}}});
  // Applied after the edit: its handler waits for the edit's fetch to give up.
  fake::command(session(), {{"command", "new_message"}, {"chat_id", -1001000000001}, {"message", {{"text", "depois"}}}});
  // If the failed fetch stalled the loop, the second message would not come and nothing else would
  // disconnect.
  LoopLimit limit(*client, 10s);
  EXPECT_NO_THROW(client->run_until_disconnected());
  // The edit whose fetch timed out after 200 ms is dropped: no handler call and no exception out
  // of the loop.
  EXPECT_TRUE(edited.empty());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text.value_or(""), "depois");
}

// The fake drops no command it read while the file was still short (seen
// under Wine right after the rename): it reads it again.
TEST_F(TelegramClientTest, AControlFileReadShortIsReadAgainNotDropped) {
  auto client = connected(fake::sample_world());
  std::vector<Message> fresh;
  client->on_new_message([&](const Message& m) {
    fresh.push_back(m);
    client->disconnect();
  });
  // Written straight into the control directory instead of through fake::command, so that the fake
  // meets a half-written file.
  const auto file = session() / "fake_control" / "short.json";
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the partial text is on disk before
  // the loop starts.
  std::ofstream(file) << R"({"command": "new_)";
  // Two harmless commands taken one after the other: the fake has polled
  // the short file at least once before it is completed.
  auto others_applied = [&] {
    // The fake removes a command's file once it has taken it, so a directory holding nothing but
    // the short file means the others are done.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
      if (entry.path() != file) return false;
    return true;
  };
  auto polled = [&] {
    for (int i = 0; i < 2; ++i) {
      fake::command(session(), {{"command", "faults"}, {"faults", fake::Json::array()}});
      if (!fake::eventually(others_applied)) return false;
    }
    return true;
  };
  // A second thread completes the file because this one is busy in the loop. If the fake has
  // dropped the file, the writer leaves it alone, LoopLimit ends the loop and the size check below
  // fails.
  std::thread writer([&] {
    if (!polled() || !std::filesystem::exists(file)) return;  // dropped
    std::ofstream(file, std::ios::trunc)
        << fake::Json{{"command", "new_message"}, {"chat_id", -1001000000001}, {"message", {{"text", "inteira"}}}}.dump();
  });
  {
    LoopLimit limit(*client, 10s);
    client->run_until_disconnected();
  }
  // Joined before the locals that the thread holds by reference go out of scope.
  writer.join();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text.value_or(""), "inteira");
}

TEST_F(TelegramClientTest, MessagesMissedWhileClosedArriveAsUpdatesOnConnect) {
  auto world = fake::sample_world();
  // The message becomes the third in the chat, index 2, which the last check reads back.
  world["chats"][0]["messages"].push_back({{"id", 3}, {"date", 1700000200}, {"text", "perdida"}, {"replay", true}});
  auto client = connected(world);
  std::vector<Message> fresh;
  // The handler is registered after connect(), so the replayed update has to be kept until the
  // loop runs.
  client->on_new_message([&](const Message& m) {
    fresh.push_back(m);
    client->disconnect();
  });
  client->run_until_disconnected();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].text.value_or(""), "perdida");
  // The fake clears the mark once it has delivered the message, so a later connect does not replay
  // it.
  EXPECT_FALSE(fake::read_world(session())["chats"][0]["messages"][2].contains("replay"));
}

// Ready only once connected and up to date; each change once, on the loop
// thread, in order with the messages. What arrives while connecting or
// while the network is down comes as no update.
TEST_F(TelegramClientTest, ConnectionChangesReachTheirHandlerInOrderWithTheMessages) {
  auto world = fake::sample_world();
  world["connecting_ms"] = 300;
  auto client = connected(world);
  auto post = [&](const std::string& text) {
    fake::command(session(), {{"command", "new_message"}, {"chat_id", -1001000000001}, {"message", {{"text", text}}}});
  };
  std::vector<std::string> seen;
  client->on_new_message([&](const Message& m) {
    seen.push_back(m.text.value_or(""));
    if (seen.back() == "depois") client->disconnect();
  });
  client->on_connection_change([&](bool ready) {
    seen.push_back(ready ? "ready" : "not ready");
    // Acts on the second entry alone, the first "ready". The later "ready" is the fourth entry and
    // must not start another round.
    if (seen.size() != 2) return;
    fake::command(session(), {{"command", "network"}, {"up", false}});
    post("durante");
    fake::command(session(), {{"command", "network"}, {"up", true}});
    post("depois");
  });
  // Posted while the fake is still in its 300 ms of connecting, so its text must be missing from
  // the list below.
  post("conectando");
  LoopLimit limit(*client, 10s);
  client->run_until_disconnected();
  // The first pair comes from connecting, the second from the network going down and up. "durante"
  // fell between those two and is absent, while "depois" came after the last "ready" and ends the
  // loop.
  EXPECT_THAT(seen, ::testing::ElementsAre("not ready", "ready", "not ready", "ready", "depois"));
}

TEST_F(TelegramClientTest, ARevokedSessionEndsTheLoopWithItsOwnError) {
  auto client = connected(fake::sample_world());
  client->post([&] { fake::command(session(), {{"command", "revoke_session"}}); });
  // A lost session must leave the loop as an exception; a plain return would look like an ordinary
  // disconnect().
  try {
    client->run_until_disconnected();
    FAIL() << "expected the session to be reported lost";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kSessionRevoked);
  }
  // The stored state is back at the phone number, so the next client on this session has to log in
  // again.
  EXPECT_EQ(fake::read_world(session())["auth"], "wait_phone");
}

TEST_F(TelegramClientTest, SavedMessagesWaitsForTheServerAndReportsFailures) {
  auto client = connected(fake::sample_world(), 2s);
  Message sent = client->send_to_saved_messages("Alerta: BUG", 2s);
  // The call returns the message as the server confirmed it, with a server id, not the pending
  // local copy.
  EXPECT_FALSE(sent.is_pending);
  EXPECT_TRUE(sent.server_id().has_value());
  // Saved Messages is the chat with oneself, so the chat id equals the account's own user id.
  EXPECT_EQ(sent.chat_id, 700100200);
  auto world = fake::read_world(session());
  bool stored = false;
  for (const auto& chat : world["chats"])
    if (chat["id"] == 700100200) stored = chat["messages"].back()["text"] == "Alerta: BUG";
  EXPECT_TRUE(stored);

  struct Case {
    const char* fault;
    ErrorKind kind;
  } cases[] = {
      {R"([{"method": "sendMessage", "send": "failed", "code": 429, "message": "Too Many Requests: retry after 8"}])",
       ErrorKind::kFloodWait},
      {R"([{"method": "sendMessage", "send": "deleted"}])", ErrorKind::kRequestFailed},
      {R"([{"method": "sendMessage", "send": "hang"}])", ErrorKind::kTimeout},
  };
  for (const auto& c : cases) {
    fake::command(session(), {{"command", "faults"}, {"faults", fake::Json::parse(c.fault)}});
    // The fault must be in place before the send. An empty or absent control directory shows that
    // the fake has taken the command.
    ASSERT_TRUE(fake::eventually([&] { return !std::filesystem::exists(session() / "fake_control") ||
                                              std::filesystem::is_empty(session() / "fake_control"); }));
    try {
      // The first two faults report an outcome for the send, so the error must carry it; only
      // "hang" may run into the 150 ms limit.
      client->send_to_saved_messages("Alerta", 150ms);
      ADD_FAILURE() << c.fault;
    } catch (const TelegramError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.fault;
      if (c.kind == ErrorKind::kFloodWait) {
        // The 8 is read from "retry after 8" in the error's text.
        EXPECT_EQ(error.retry_after_seconds(), 8);
      }
    }
  }
  // A send that timed out is cancelled, so it cannot arrive later.
  EXPECT_EQ(fake::count_sent(fake::read_log(log_path()), "deleteMessages"), 1);
}

TEST_F(TelegramClientTest, HeartbeatKeepsOneCallOutstanding) {
  auto world = fake::sample_world();
  auto client = connected(world);
  client->heartbeat(1s);
  fake::command(session(), {{"command", "network"}, {"up", false}});
  // Waits until the stored world shows the network down; a heartbeat sent earlier could still be
  // answered.
  ASSERT_TRUE(fake::eventually([&] { return fake::read_world(session())["network"] == false; }));
  for (int i = 0; i < 3; ++i) {
    try {
      client->heartbeat(50ms);
      ADD_FAILURE() << "no network, yet the heartbeat passed";
    } catch (const TelegramError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::kTimeout);
    }
  }
  // One request from the heartbeat that passed and one from the first that timed out. The next two
  // wait on that same unanswered request, so a long outage does not pile up calls.
  EXPECT_EQ(fake::count_sent(fake::read_log(log_path()), "testNetwork"), 2);
  fake::command(session(), {{"command", "network"}, {"up", true}});
  ASSERT_TRUE(fake::eventually([&] { return fake::read_world(session())["network"] == true; }));
  client->heartbeat(2s);  // the outstanding call is answered once back
  EXPECT_EQ(fake::count_sent(fake::read_log(log_path()), "testNetwork"), 2);
}

TEST_F(TelegramClientTest, LoginStepsAndTheirTypedErrors) {
  auto world = fake::sample_world();
  world["auth"] = "wait_phone";
  world["login"] = {{"code", "24680"}, {"password", "segredo"}};
  // The world asks for both a code and a password, so the steps must go phone, code, password,
  // each moving the state on.
  auto client = connected(world);
  client->request_code("+5511987654321");
  EXPECT_EQ(client->auth_state(), AuthState::kWaitCode);
  try {
    client->sign_in_code("11111");
    FAIL();
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kPhoneCodeInvalid);
  }
  // The wrong code left the state as it was, so the right one is still accepted. A password is
  // set, so the next state is kWaitPassword and not kReady.
  EXPECT_EQ(client->sign_in_code("24680"), AuthState::kWaitPassword);
  try {
    client->sign_in_password("errada");
    FAIL();
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kPasswordHashInvalid);
  }
  client->sign_in_password("segredo");
  EXPECT_TRUE(client->is_authorized());
  EXPECT_EQ(client->who_am_i()->id, 700100200);
}

TEST(TelegramErrorsTest, TdlibErrorsBecomeKinds) {
  struct Case {
    int code;
    const char* message;
    ErrorKind kind;
    int retry_after;
  } cases[] = {
      {400, "PHONE_CODE_INVALID", ErrorKind::kPhoneCodeInvalid, 0},
      {400, "PHONE_CODE_EXPIRED", ErrorKind::kPhoneCodeExpired, 0},
      {400, "PASSWORD_HASH_INVALID", ErrorKind::kPasswordHashInvalid, 0},
      {406, "PHONE_NUMBER_INVALID", ErrorKind::kPhoneNumberInvalid, 0},
      {400, "API_ID_INVALID", ErrorKind::kApiIdInvalid, 0},
      {429, "Too Many Requests: retry after 75", ErrorKind::kFloodWait, 75},
      {401, "Unauthorized", ErrorKind::kUnauthorized, 0},
      {500, "Request aborted", ErrorKind::kClosed, 0},
      {400, "Can't lock file \"/x/td.binlog\", because it is already in use", ErrorKind::kSessionBusy, 0},
      {406, "PHONE_PASSWORD_FLOOD", ErrorKind::kRequestFailed, 0},
  };
  for (const auto& c : cases) {
    // The code alone does not decide the kind: several rows share 400 and differ by text.
    // PHONE_PASSWORD_FLOOD names a flood but carries no waiting time, so it stays kRequestFailed
    // with 0 seconds.
    TelegramError error = error_from_td({{"@type", "error"}, {"code", c.code}, {"message", c.message}});
    EXPECT_EQ(error.kind(), c.kind) << c.message;
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retry_after_seconds(), c.retry_after) << c.message;
  }
}

TEST_F(TelegramClientTest, OneClientPerSessionAndAMissingLibrarySaysSo) {
  auto first = connected(fake::sample_world());
  ClientOptions options;
  options.session_dir = session();
  testing::FakeEnv waiting;
  // Waits on this environment are recorded and pass at once, so the retries cost no real time.
  waiting.set_auto_advance(true);
  try {
    // The session lock is taken in the constructor, so the conflict shows before any connect().
    Client second(waiting, options);
    FAIL() << "two clients on one session";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kSessionBusy);
  }
  // A fifth of a second in all, in steps.
  EXPECT_THAT(waiting.waits(), ::testing::ElementsAre(50ms, 50ms, 50ms, 50ms));
  EXPECT_TRUE(session_in_use(session()));
  // Disconnecting gives up the lock even though the client object still exists.
  first->disconnect();
  EXPECT_FALSE(session_in_use(session()));
  // The session is released: connecting again would run TDLib on it unguarded.
  try {
    first->connect();
    FAIL() << "connected again without the session lock";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kClosed);
  }
  first.reset();
  // This client lives for the one statement, so the lock is free again for the next step.
  EXPECT_NO_THROW(Client again(platform::Env::real(), options));

  // A look by session_in_use() elsewhere holds the lock for an instant; a
  // client starting just then waits it out instead of failing as busy.
  auto glimpse = platform::FileLock::try_acquire(session() / ".zelor_session.lock");
  // The lock must really be held here, or the client below would start without waiting and prove
  // nothing.
  ASSERT_TRUE(glimpse);
  // The look ends while the client waits its first step.
  struct LookEnds : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::function<void()> on_wait;
    bool wait(const platform::StopFlag& stop, std::chrono::milliseconds period) override {
      // The exchange empties the callback before calling it, so the lock is released on the first
      // wait and later waits just wait.
      if (auto once = std::exchange(on_wait, nullptr)) once();
      return EnvWrapper::wait(stop, period);
    }
  } look_ends(platform::Env::real());
  look_ends.on_wait = [&] { glimpse.reset(); };
  EXPECT_NO_THROW(Client during(look_ends, options));
  // Empty means that the client did wait at least once and did not simply find the lock free.
  EXPECT_FALSE(look_ends.on_wait);

  try {
    load_tdjson({dir_ / "nowhere" / "libtdjson.so"});
    FAIL();
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::kLibraryMissing);
    // The error must name the path that was tried, so a user can see where the library was looked
    // for.
    EXPECT_NE(std::string(error.what()).find(platform::path_utf8(dir_ / "nowhere" / "libtdjson.so")), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace zf::telegram
