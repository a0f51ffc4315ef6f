// The account operations, each in its own process as the dashboard runs
// them, against the fake libtdjson and a real SQLite file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storage/settings_table_internal.h"
#include "tests/fake_tdjson/fake_world.h"
#include "tests/test_support.h"

namespace zf {
namespace {

using testing::TempDir;
namespace fake = testing::fake_td;

// Each operation starts a new process, so one step can only hand state to the next through files
// in dir_: the fake's session, the SQLite database, an optional .env and the request log. Tests
// write a world first, run operations, then read those files back.
class TelegramAuthTest : public ::testing::Test {
 protected:
  std::filesystem::path session() const { return dir_ / "monitor_bug"; }

  // Runs one operation; returns its "ok ..." or "error ..." line.
  std::string run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    testing::RunOptions options;
    // A nullopt entry removes the variable, so values set on the developer's machine cannot leak
    // into the run.
    options.env = {{"ZELOR_DATA_DIR", dir_.path().string()},
                   {"ZELOR_DB_PATH", std::nullopt},
                   {"ZELOR_TDJSON_PATH", fake::library_path()},
                   {"ZELOR_FAKE_TDJSON_LOG", (dir_ / "requests.jsonl").string()},
                   {"TELEGRAM_API_ID", "12345"},
                   {"TELEGRAM_API_HASH", "0123456789abcdef"},
                   {"TELEGRAM_PHONE", std::nullopt}};
    // Entries from the test replace the defaults above, and a nullopt here unsets a variable that
    // the defaults had set.
    for (auto& [k, v] : env) options.env[k] = v;
    std::vector<std::string> argv = {ZELOR_AUTH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::run_process(argv, options);
    // Only trailing newlines are cut. Inner ones stay, because a run with ZELOR_TEST_SHOW_ENV is
    // compared as several lines.
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A failed ASSERT returns from this helper but not from the calling test, which carries on after
  // recording the failure.
  void set_setting(const std::string& key, const std::string& value) {
    ASSERT_EQ(run({"set-setting", key, value}), "ok set");
  }

  std::string setting(const std::string& key) {
    SQLite::Database db((dir_ / "monitor_bug.db").string());
    SQLite::Statement query(db, "SELECT value FROM settings WHERE key=?");
    query.bind(1, key);
    return query.executeStep() ? query.getColumn(0).getString() : "<none>";
  }

  std::vector<std::string> chats() {
    SQLite::Database db((dir_ / "monitor_bug.db").string());
    // The ids are negative, so ascending order puts -1001000000004 before -1001000000001 and -4001
    // last. IFNULL turns a missing username into "-", which keeps five fields in each row.
    SQLite::Statement query(db, "SELECT chat_id,name,kind,IFNULL(username,'-'),selected FROM chats ORDER BY chat_id");
    std::vector<std::string> rows;
    while (query.executeStep()) {
      rows.push_back(query.getColumn(0).getString() + "|" + query.getColumn(1).getString() + "|" +
                     query.getColumn(2).getString() + "|" + query.getColumn(3).getString() + "|" +
                     query.getColumn(4).getString());
    }
    return rows;
  }

  int sent(const std::string& method) { return fake::count_sent(fake::read_log(dir_ / "requests.jsonl"), method); }

  // The sample account, set back to the phone step with 24680 as the code that the fake accepts.
  fake::Json logged_out_world() {
    auto world = fake::sample_world();
    world["auth"] = "wait_phone";
    world["login"] = {{"code", "24680"}, {"password", ""}};
    return world;
  }

  TempDir dir_;
};

// The first process has ended before the code is confirmed, so the second must pick the login up
// from the settings and the session directory.
TEST_F(TelegramAuthTest, CodeRequestedInOneProcessAndConfirmedInAnother) {
  fake::write_world(session(), logged_out_world());
  set_setting("telegram_phone", "  +5511987654321 ");
  EXPECT_EQ(run({"request-code"}), "ok code");
  EXPECT_EQ(setting("telegram_phone"), "  +5511987654321 ");  // used trimmed, not rewritten
  EXPECT_NE(setting("telegram_phone_code_hash"), "<none>");
  // The fake records the number it was sent, which shows that the spaces were removed before the
  // request.
  EXPECT_EQ(fake::read_world(session())["login"]["phone"], "+5511987654321");

  // The code is trimmed too: the fake expects 24680 without spaces.
  EXPECT_EQ(run({"confirm-code", "  24680 "}), "ok complete");
  EXPECT_EQ(setting("telegram_user_id"), "700100200");
  EXPECT_EQ(setting("telegram_username"), "@analima");
  EXPECT_EQ(setting("onboarding_completed"), "1");
  // Completing the login also stores the chat list. Private chats are left out, the chat found in
  // both lists has one row, and nothing starts out selected.
  EXPECT_EQ(chats(), (std::vector<std::string>{
                         "-1001000000004|Canal Arquivado|canal|-|0",
                         "-1001000000003|Arquivado e principal|grupo|-|0",
                         "-1001000000002|Canal de Ofertas|canal|ofertas|0",
                         "-1001000000001|Promoções Brasil|grupo|promobr|0",
                         "-4001|Família|grupo|-|0",
                     }));
  // The monitor can now use the session: it is logged in.
  EXPECT_EQ(fake::read_world(session())["auth"], "ready");
  EXPECT_EQ(run({"test-connection"}), "ok @analima");
}

// With a session already logged in, request-code skips the code but still saves the phone, the
// account and the chats, as a completed login does.
TEST_F(TelegramAuthTest, AlreadyAuthorizedSendsNoCode) {
  fake::write_world(session(), fake::sample_world());
  EXPECT_EQ(run({"request-code"}, {{"TELEGRAM_PHONE", "+5511987654321"}}), "ok authorized");
  EXPECT_EQ(sent("setAuthenticationPhoneNumber"), 0);
  EXPECT_EQ(setting("telegram_phone"), "+5511987654321");  // taken from the environment
  EXPECT_EQ(setting("telegram_username"), "@analima");
  EXPECT_EQ(chats().size(), 5u);
}

TEST_F(TelegramAuthTest, TwoStepPasswordIsPassedAsTyped) {
  auto world = logged_out_world();
  world["login"]["password"] = "segredo";
  // Without a username the stored label falls back to the end of the phone number: +5511987654321
  // gives "Final 4321". The connection test then answers "sua conta".
  world["me"].erase("username");
  fake::write_world(session(), world);
  set_setting("telegram_phone", "+5511987654321");
  ASSERT_EQ(run({"request-code"}), "ok code");
  EXPECT_EQ(run({"confirm-code", "24680"}), "ok password");
  // A correct code is not enough here, so no account may be stored before the password is
  // accepted.
  EXPECT_EQ(setting("telegram_user_id"), "<none>");
  // Unlike the phone and the code, the password is not trimmed: the leading space makes it a
  // different, wrong password.
  EXPECT_EQ(run({"confirm-password", " segredo"}), "error PasswordHashInvalidError PASSWORD_HASH_INVALID");
  EXPECT_EQ(run({"confirm-password", "segredo"}), "ok done");
  EXPECT_EQ(setting("telegram_username"), "Final 4321");
  EXPECT_EQ(run({"test-connection"}), "ok sua conta");
}

// The first row sends a wrong code and the second the right code after it expired. Both keep the
// session at the code step.
TEST_F(TelegramAuthTest, CodeFailuresCarryTheirMessages) {
  struct Case {
    const char* auth;
    bool expired;
    const char* code;
    const char* expected;
  } cases[] = {
      {"wait_code", false, "11111", "error AuthError Código incorreto. Confira e tente novamente."},
      {"wait_code", true, "24680", "error AuthError O código expirou. Solicite um novo código."},
      // TDLib drops a pending code after five minutes.
      {"wait_phone", false, "24680", "error AuthError O código expirou. Solicite um novo código."},
  };
  for (const auto& c : cases) {
    auto world = logged_out_world();
    world["auth"] = c.auth;
    world["login"]["code_expired"] = c.expired;
    fake::write_world(session(), world);
    EXPECT_EQ(run({"confirm-code", c.code}), c.expected);
    EXPECT_EQ(fake::read_world(session())["auth"], c.auth);  // the step can be retried
  }
}

TEST_F(TelegramAuthTest, CodeRequestFailures) {
  fake::write_world(session(), logged_out_world());
  // No phone is set in the settings, the environment or a .env file, so the request fails without
  // needing a fault.
  EXPECT_EQ(run({"request-code"}), "error AuthError O Telegram precisa confirmar esta conta novamente.");
  struct Case {
    const char* fault;
    const char* expected;
  } cases[] = {
      {R"({"method": "setAuthenticationPhoneNumber", "code": 406, "message": "PHONE_NUMBER_INVALID"})",
       "error PhoneNumberInvalidError PHONE_NUMBER_INVALID"},
      {R"({"method": "setAuthenticationPhoneNumber", "code": 429, "message": "Too Many Requests: retry after 30"})",
       "error FloodWaitError Too Many Requests: retry after 30"},
      {R"({"method": "setAuthenticationPhoneNumber", "code": 400, "message": "API_ID_INVALID"})",
       "error ApiIdInvalidError API_ID_INVALID"},
      {R"({"method": "setAuthenticationPhoneNumber", "hang": true})",
       "error TimeoutError Telegram request timed out: setAuthenticationPhoneNumber"},
  };
  // Each round rewrites the world with a single fault, so the previous round's fault cannot carry
  // over.
  for (const auto& c : cases) {
    auto world = logged_out_world();
    world["faults"] = fake::Json::array({fake::Json::parse(c.fault)});
    fake::write_world(session(), world);
    // The "hang" fault never answers. The 300 ms step limit keeps that case short, and its error
    // names the method that was waiting.
    EXPECT_EQ(run({"request-code"}, {{"TELEGRAM_PHONE", "+55119"}, {"ZELOR_TEST_STEP_TIMEOUT_MS", "300"}}), c.expected);
  }
}

TEST_F(TelegramAuthTest, CredentialsComeFromSettingThenEnvironmentThenDotEnv) {
  fake::write_world(session(), fake::sample_world());
  // There is no .env yet, so an unset API ID has no other source. A missing ID gives the digits
  // message, while "0" is numeric but counts as not provided.
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", std::nullopt}}),
            "error AuthError O API ID deve conter apenas números.");
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", "0"}}), "error AuthError Informe o API ID e o API Hash.");
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_HASH", std::nullopt}}),
            "error AuthError Informe o API ID e o API Hash.");

  // From here on the file supplies values, but only those that neither the settings nor the
  // environment provide.
  testing::write_file(dir_ / ".env", "TELEGRAM_API_ID=111\nTELEGRAM_API_HASH=from-dotenv\n");
  // Later matches overwrite earlier ones, so this yields the ID of the last setTdlibParameters in
  // the log, or 0 if there is none.
  auto api_id_sent = [&] {
    int id = 0;
    for (const auto& line : fake::read_log(dir_ / "requests.jsonl"))
      if (line["call"] == "td_send" && line["request"]["@type"] == "setTdlibParameters") id = line["request"]["api_id"];
    return id;
  };
  // The three runs climb the order of precedence: the file gives 111, the environment's " 222 "
  // beats it once trimmed, and the stored setting 333 beats the environment's 222.
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", std::nullopt}}), "ok @analima");
  EXPECT_EQ(api_id_sent(), 111);
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", " 222 "}}), "ok @analima");
  EXPECT_EQ(api_id_sent(), 222);
  set_setting("telegram_api_id", "333");
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", "222"}}), "ok @analima");
  EXPECT_EQ(api_id_sent(), 333);
}

// The operations run on the dashboard's request threads: `.env` is read
// into a value each time, and the process environment stays as it was.
TEST_F(TelegramAuthTest, DotEnvIsReadWithoutTouchingTheEnvironment) {
  fake::write_world(session(), fake::sample_world());
  testing::write_file(dir_ / ".env",
                      "TELEGRAM_API_ID=111\nTELEGRAM_API_HASH=from-dotenv\nTELEGRAM_PHONE= +5511900001111 \n");
  // Naming variables here makes the tool print their state after its result line, which exposes
  // any change that reading .env made to its own environment.
  const std::string shown = "TELEGRAM_API_ID,TELEGRAM_API_HASH,TELEGRAM_PHONE";
  EXPECT_EQ(run({"request-code"}, {{"TELEGRAM_API_ID", std::nullopt},
                                   {"TELEGRAM_API_HASH", std::nullopt},
                                   {"ZELOR_TEST_SHOW_ENV", shown}}),
            "ok authorized\nenv TELEGRAM_API_ID unset\nenv TELEGRAM_API_HASH unset\nenv TELEGRAM_PHONE unset");
  // The file's value has spaces around it, and the phone is stored without them.
  EXPECT_EQ(setting("telegram_phone"), "+5511900001111");
  int api_id = 0;
  std::string api_hash;
  for (const auto& line : fake::read_log(dir_ / "requests.jsonl"))
    if (line["call"] == "td_send" && line["request"]["@type"] == "setTdlibParameters") {
      api_id = line["request"]["api_id"];
      api_hash = line["request"]["api_hash"];
    }
  EXPECT_EQ(api_id, 111);
  EXPECT_EQ(api_hash, "from-dotenv");
  // A variable set but empty still wins over the file.
  EXPECT_EQ(run({"test-connection"}, {{"TELEGRAM_API_ID", ""}, {"ZELOR_TEST_SHOW_ENV", "TELEGRAM_API_ID"}}),
            "error AuthError O API ID deve conter apenas números.\nenv TELEGRAM_API_ID=");
}

// Three groups and two channels make the expected count of 5. The ten private chats must not add
// to it.
TEST_F(TelegramAuthTest, GroupSyncCountsGroupsAndChannelsAndIsAllOrNothing) {
  auto world = fake::sample_world();
  world["chats"] = fake::Json::array();
  for (int i = 1; i <= 3; ++i)
    world["chats"].push_back({{"id", -1001000000000 - i}, {"type", "supergroup"}, {"title", "Grupo " + std::to_string(i)}});
  for (int i = 4; i <= 5; ++i)
    world["chats"].push_back({{"id", -1001000000000 - i}, {"type", "channel"}, {"title", "Canal " + std::to_string(i)}});
  for (int i = 1; i <= 10; ++i) {
    world["users"].push_back({{"id", 900 + i}, {"first_name", "Pessoa"}});
    world["chats"].push_back({{"id", 900 + i}, {"type", "private"}});
  }
  fake::write_world(session(), world);
  EXPECT_EQ(run({"refresh-groups"}), "ok 5");

  {
    // Selects one group directly in the table, to check that a later refresh keeps the choice. The
    // block closes this connection before the next process writes.
    SQLite::Database db((dir_ / "monitor_bug.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE chats SET selected=1 WHERE chat_id=-1001000000001");
  }
  world["chats"][0]["title"] = "Grupo renomeado";
  world["chats"].erase(world["chats"].begin() + 1);  // left the group
  // One chat per loadChats round, so the listing takes several pages and can break between them
  // further down.
  world["load_chunk"] = 1;
  fake::write_world(session(), world);
  EXPECT_EQ(run({"refresh-groups"}), "ok 4");
  auto rows = chats();
  // The count is 4, but there are still five rows: the group that was left keeps its row. The
  // renamed group has its new title and is still selected.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4], "-1001000000001|Grupo renomeado|grupo|-|1");
  EXPECT_EQ(rows[3], "-1001000000002|Grupo 2|grupo|-|0");

  // The listing breaks after its first page: nothing of the run is written.
  world["chats"][0]["title"] = "Nome que não deve ficar";
  // The first loadChats succeeds and the second fails, so the new title may already have been read
  // when the error comes.
  world["faults"] = fake::Json::parse(R"([{"method": "loadChats", "skip": 1, "code": 500, "message": "Internal"}])");
  fake::write_world(session(), world);
  EXPECT_EQ(run({"refresh-groups"}), "error RPCError Internal");
  // The rows must equal those before the failed run, so the new title was not written.
  EXPECT_EQ(chats(), rows);
}

TEST_F(TelegramAuthTest, ALoggedOutSessionMustBeConnectedAgain) {
  fake::write_world(session(), logged_out_world());
  EXPECT_EQ(run({"refresh-groups"}), "error AuthError Sua conta precisa ser conectada novamente.");
  EXPECT_EQ(run({"test-connection"}), "error AuthError Sua conta precisa ser conectada novamente.");

  // Revoked elsewhere: TDLib still starts as logged in and learns it from
  // the server.
  for (const char* op : {"test-connection", "refresh-groups"}) {
    auto world = fake::sample_world();
    world["revoked"] = true;
    fake::write_world(session(), world);
    // The world is not rewritten between these two runs. The first one discovers the revocation
    // and the second starts from the logged-out state it left, hence the different error.
    EXPECT_EQ(run({op}), "error SessionRevokedError Telegram session was logged out") << op;
    EXPECT_EQ(run({op}), "error AuthError Sua conta precisa ser conectada novamente.") << op;
  }
}

}  // namespace
}  // namespace zf
