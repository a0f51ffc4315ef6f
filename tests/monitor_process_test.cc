// The monitor as the real binary, against the fake libtdjson (and, where no
// network is needed, the real one).
#include <gtest/gtest.h>

#include <memory>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storage/settings_table_internal.h"
#include "platform/platform.h"
#include "tests/fake_tdjson/fake_world.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
namespace fake = testing::fake_td;

// Compared with the whole of standard error, so the newline is part of it: one more line from a
// refused monitor fails the test.
constexpr char kRefusal[] = "O Monitor de BUG já está em execução.\n";
// Stored as a setting, not printed, hence no newline at its end.
constexpr char kDisconnected[] = "Telegram desconectado. Conecte a conta novamente.";

// gtest builds a new fixture for every test, so each has its own dir_, and with it its own
// database, locks, PID file and request log. Within one test, several runs share them.
class MonitorProcess : public ::testing::Test {
 protected:
  MonitorProcess() {
    // A value of nullopt means the variable must be absent, whatever the shell running the tests
    // has set; an empty string is a value like any other. The paths all lie under dir_.
    env_ = {{"ZELOR_DATA_DIR", dir_.path().string()},
            {"ZELOR_DB_PATH", std::nullopt},
            {"ZELOR_TDJSON_PATH", fake::library_path()},
            {"ZELOR_FAKE_TDJSON_LOG", (dir_ / "requests.jsonl").string()},
            {"ZELOR_SKIP_STARTUP", "1"},
            {"TELEGRAM_API_ID", "12345"},
            {"TELEGRAM_API_HASH", "0123456789abcdef"},
            {"TELEGRAM_PHONE", std::nullopt},
            {"TARGET_CHAT_ID", std::nullopt},
            {"NOTIFICATION_MODE", std::nullopt},
            {"KEYWORD", std::nullopt}};
  }

  // One path serves the fake's world, the commands sent to it later and the session lock, so it
  // has to stay the directory where the monitor keeps its session.
  fs::path session() const { return dir_ / "monitor_bug"; }
  fs::path pid_file() const { return dir_ / ".monitor_bug.pid"; }

  // Runs a monitor to its end, within 20 seconds. A world that lets it log in and go on watching
  // needs start_monitor instead.
  testing::ProcessResult monitor(std::vector<std::string> args = {},
                                 std::map<std::string, std::optional<std::string>> extra = {}) {
    auto env = env_;
    // Laid over a copy, so a change holds for this run alone. A nullopt here takes away a variable
    // that the fixture had set.
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {testing::binary_path(), "--monitor"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv, {.env = env, .timeout = std::chrono::seconds(20)});
  }

  // A monitor left running, through env(1) so that it gets this test's
  // environment.
  std::unique_ptr<platform::Child> start_monitor() {
    // The child inherits our environment, set for the moment of the start
    // (no env(1) on Windows).
    std::vector<std::unique_ptr<testing::ScopedEnv>> scoped;
    // Each guard has to live until the child is started, hence the vector: a guard local to the
    // loop body would end with its own round.
    for (const auto& [name, value] : env_) {
      if (value) {
        scoped.push_back(std::make_unique<testing::ScopedEnv>(name, *value));
      } else {
        // The guard is there to put the old value back; the unset after it makes the variable
        // absent instead of empty. The monitor tells the two apart: an empty NOTIFICATION_MODE is
        // refused, an absent one is not.
        scoped.push_back(std::make_unique<testing::ScopedEnv>(name, ""));
        testing::unset_env(name);
      }
    }
    // The child is started before the guards in scoped are destroyed, so it gets the test's values
    // and this process then gets its own back.
    return platform::spawn({testing::binary_path(), "--monitor"},
                           {.stdout_path = dir_ / "out.log", .stderr_path = dir_ / "err.log"});
  }

  // Absent also while the monitor has not yet made the database.
  std::optional<std::string> setting(const std::string& key) {
    // The database is opened read-only, SQLiteCpp's default, so asking too early throws instead of
    // creating an empty file in the monitor's way. A table not yet made throws as well, at the
    // prepare.
    try {
      SQLite::Database db((dir_ / "monitor_bug.db").string());
      SQLite::Statement query(db, "SELECT value FROM settings WHERE key=?");
      query.bind(1, key);
      if (!query.executeStep()) return std::nullopt;
      return query.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
      return std::nullopt;
    }
  }

  // Without OPEN_CREATE this throws when there is no database, so a monitor must have run before
  // it in the test.
  void set_setting(const std::string& key, const std::string& value) {
    SQLite::Database db((dir_ / "monitor_bug.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement upsert(db, "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    upsert.bind(1, key);
    upsert.bind(2, value);
    upsert.exec();
  }

  int api_id_given() {
    int id = 0;
    // No break at the first match: the log gathers the requests of every run in the test, and the
    // last one is wanted. With none sent the result stays 0.
    for (const auto& line : fake::read_log(dir_ / "requests.jsonl"))
      if (line["call"] == "td_send" && line["request"]["@type"] == "setTdlibParameters") id = line["request"]["api_id"];
    return id;
  }

  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(MonitorProcess, ASecondMonitorIsRefusedWhileTheFirstKeepsRunning) {
  fake::write_world(session(), fake::sample_world());
  auto first = start_monitor();
  // A failed ASSERT returns from the test at once, and the monitor would be left running. Declared
  // after first, the guard goes before the Child that it refers to.
  struct KillOnExit {
    platform::Child& child;
    ~KillOnExit() {
      if (!child.poll()) child.kill();
    }
  } guard{*first};
  // A missing database or row reads as "?", so the wait ends only once the monitor has stored an
  // empty error itself. The checks below count on it holding its lock and having written its PID
  // file by then.
  ASSERT_TRUE(fake::eventually([&] { return setting("monitor_last_error").value_or("?") == ""; }))
      << testing::read_file(dir_ / "err.log");
  EXPECT_EQ(testing::read_file(pid_file()), std::to_string(first->pid()));

  for (const auto& args : {std::vector<std::string>{}, {"--listar-grupos"}, {"--help"}}) {
    auto second = monitor(args);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.err, kRefusal);
    EXPECT_EQ(second.out, "");  // help only once the lock is held
  }
  // The launcher's own order: the role flag may come after the monitor's.
  auto reversed = testing::run_process({testing::binary_path(), "--listar-grupos", "--monitor"}, {.env = env_});
  EXPECT_EQ(reversed.err, kRefusal);
  // The refused runs must neither overwrite the PID file nor remove it on their way out.
  EXPECT_EQ(testing::read_file(pid_file()), std::to_string(first->pid()));
  EXPECT_FALSE(first->poll().has_value());

  // The session revoked elsewhere ends the monitor with the lost session on
  // record, and without its PID file.
  fake::command(session(), {{"command", "revoke_session"}});
  // A lost session is a normal end, status 0, where a refused start gives 1. The settings are read
  // only after the exit, when the monitor can no longer change them.
  EXPECT_EQ(first->wait_for(std::chrono::seconds(10)), std::optional<int>(0)) << testing::read_file(dir_ / "err.log");
  EXPECT_EQ(setting("monitor_last_error"), kDisconnected);
  EXPECT_EQ(setting("monitor_connection_heartbeat"), "0");
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(MonitorProcess, CommandLine) {
  fake::write_world(session(), fake::sample_world());
  // The file's mere existence is no lock: with nobody holding it, the run below goes ahead and
  // exits with 0.
  testing::write_file(dir_ / ".monitor_bug.lock", "left by an older run");
  auto help = monitor({"--help"});
  EXPECT_EQ(testing::read_file(dir_ / ".monitor_bug.lock"), "");  // the lock file is emptied once held
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Monitor de BUG para grupos do Telegram"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--listar-grupos"), std::string::npos);
  EXPECT_NE(help.out.find("lista os grupos acessíveis pela sua conta"), std::string::npos);
  EXPECT_EQ(setting("monitor_connection_heartbeat"), "0");  // reset before the help
  EXPECT_FALSE(fs::exists(pid_file()));

  auto unknown = monitor({"--grupos"});
  // A wrong argument has a status of its own, 2, apart from the 1 of a refusal or a bad
  // configuration.
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("--grupos"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("--listar-grupos"), std::string::npos);  // with the usage
  // The log covers both runs: neither the help nor the wrong flag got as far as setting up a
  // Telegram session.
  EXPECT_EQ(fake::count_sent(fake::read_log(dir_ / "requests.jsonl"), "setTdlibParameters"), 0);
}

TEST_F(MonitorProcess, ConfigurationStops) {
  // Spaces around a value and the case of the mode are forgiven, so " Desktop " passes. A number
  // may carry one sign: " +12345 " passes, "+-5" does not. Several missing names are reported
  // together in one message.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{{"TELEGRAM_API_ID", std::nullopt}, {"TELEGRAM_API_HASH", std::nullopt}},
       "Faltam configurações no arquivo .env: TELEGRAM_API_ID, TELEGRAM_API_HASH"},
      {{{"TELEGRAM_API_HASH", ""}}, "Faltam configurações no arquivo .env: TELEGRAM_API_HASH"},
      {{{"NOTIFICATION_MODE", ""}}, "NOTIFICATION_MODE deve ser: salvos, desktop ou ambos"},
      {{{"NOTIFICATION_MODE", "todos"}}, "NOTIFICATION_MODE deve ser: salvos, desktop ou ambos"},
      {{{"NOTIFICATION_MODE", " Desktop "}}, nullptr},
      {{{"TARGET_CHAT_ID", "-100abc"}}, "TELEGRAM_API_ID e TARGET_CHAT_ID devem conter apenas números"},
      {{{"TELEGRAM_API_ID", "12a"}}, "TELEGRAM_API_ID e TARGET_CHAT_ID devem conter apenas números"},
      {{{"TARGET_CHAT_ID", "+-5"}}, "TELEGRAM_API_ID e TARGET_CHAT_ID devem conter apenas números"},
      {{{"TELEGRAM_API_ID", " +12345 "}}, nullptr},
      {{{"TARGET_CHAT_ID", " -1001000000001 "}}, nullptr},
  };
  auto world = fake::sample_world();
  // With the login still waiting for a phone number, an accepted configuration ends by itself with
  // status 0; logged in, it would run into the timeout.
  world["auth"] = "wait_phone";
  fake::write_world(session(), world);
  for (const auto& c : cases) {
    auto result = monitor({}, c.env);
    if (c.message) {
      EXPECT_EQ(result.exit_status, 1) << c.message;
      // Equality, not a search: the message is all that a stopped start may print.
      EXPECT_EQ(result.err, std::string(c.message) + "\n");
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    EXPECT_FALSE(fs::exists(pid_file()));
  }
}

TEST_F(MonitorProcess, SettingBeatsEnvironmentWhichBeatsDotEnv) {
  auto world = fake::sample_world();
  world["auth"] = "wait_phone";
  fake::write_world(session(), world);
  testing::write_file(dir_ / ".env", "TELEGRAM_API_ID=111\nTELEGRAM_API_HASH=segredo\n");
  // Both variables are removed so that .env is the only source left, giving 111. The next run has
  // 222 in its environment over the same .env, and the last one 333 in the settings over both.
  ASSERT_EQ(monitor({}, {{"TELEGRAM_API_ID", std::nullopt}, {"TELEGRAM_API_HASH", std::nullopt}}).exit_status, 0);
  EXPECT_EQ(api_id_given(), 111);
  ASSERT_EQ(monitor({}, {{"TELEGRAM_API_ID", "222"}}).exit_status, 0);
  EXPECT_EQ(api_id_given(), 222);
  // Possible only now, since the runs above have made the database.
  set_setting("telegram_api_id", "333");
  ASSERT_EQ(monitor({}, {{"TELEGRAM_API_ID", "222"}}).exit_status, 0);
  EXPECT_EQ(api_id_given(), 333);
}

TEST_F(MonitorProcess, ASessionNotLoggedInIsRecordedAndEndsNormally) {
  auto world = fake::sample_world();
  world["auth"] = "wait_phone";
  fake::write_world(session(), world);
  auto result = monitor();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(setting("monitor_last_error"), kDisconnected);
  EXPECT_FALSE(fs::exists(pid_file()));
  // The session is closed but not logged out: logOut would end it at Telegram too, and throw away
  // what is stored of it.
  EXPECT_EQ(fake::count_sent(fake::read_log(dir_ / "requests.jsonl"), "close"), 1);
  EXPECT_EQ(fake::count_sent(fake::read_log(dir_ / "requests.jsonl"), "logOut"), 0);
}

TEST_F(MonitorProcess, ListsGroupsAndChannelsOfBothFoldersOnce) {
  fake::write_world(session(), fake::sample_world());
  auto result = monitor({"--listar-grupos"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The whole text is compared, so the order, the tabs and the single line for each chat all
  // count; a chat listed once for each folder would fail here.
  EXPECT_EQ(result.out,
            "\nGrupos, canais e conversas encontrados:\n\n"
            "-1001000000001\t[grupo]\tPromoções Brasil\n"
            "-1001000000002\t[canal]\tCanal de Ofertas\n"
            "-4001\t[grupo]\tFamília\n"
            "-1001000000003\t[grupo]\tArquivado e principal\n"
            "-1001000000004\t[canal (arquivado)]\tCanal Arquivado\n"
            "\nCopie o número da conversa desejada para TARGET_CHAT_ID no arquivo .env.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(setting("monitor_last_error"), "");
  SQLite::Database db((dir_ / "monitor_bug.db").string());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM chats").getInt(), 0);  // listing writes nothing
}

TEST_F(MonitorProcess, ASessionHeldByALoginFailsToTheStartupLog) {
  fake::write_world(session(), fake::sample_world());
  // This is the session's lock, not the monitor's own .monitor_bug.lock, so the run gets past the
  // single-monitor check and fails later, with a log instead of kRefusal. held has to stay in
  // scope during the run.
  auto held = platform::FileLock::try_acquire(session() / ".zelor_session.lock");
  ASSERT_TRUE(held);
  auto result = monitor();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(testing::read_file(dir_ / "zelor_fenwa_startup_error.log").find("em uso por outro processo"), std::string::npos)
      << testing::read_file(dir_ / "zelor_fenwa_startup_error.log");
  EXPECT_FALSE(fs::exists(pid_file()));
  // The lock is tried before the library is given the session, so two processes never open the
  // same files.
  EXPECT_EQ(fake::count_sent(fake::read_log(dir_ / "requests.jsonl"), "setTdlibParameters"), 0);
}

// The shipped libtdjson, kept off the network.
TEST_F(MonitorProcess, RealLibraryReachesThePhoneStepQuietlyAndRespectsOurLock) {
  // No world is written here: the real library starts on an empty session, and so stops at the
  // phone number.
  std::map<std::string, std::optional<std::string>> real = {{"ZELOR_TDJSON_PATH", std::nullopt},
                                                            {"ZELOR_TELEGRAM_OFFLINE", "1"}};
  auto result = monitor({}, real);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");  // TDLib's own log kept off standard error
  EXPECT_EQ(setting("monitor_last_error"), kDisconnected);
  EXPECT_TRUE(fs::exists(session() / "td.binlog"));

  // Taking the lock here also shows that the finished run has let go of it.
  auto held = platform::FileLock::try_acquire(session() / ".zelor_session.lock");
  ASSERT_TRUE(held);
  result = monitor({}, real);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(testing::read_file(dir_ / "zelor_fenwa_startup_error.log").find("em uso por outro processo"), std::string::npos);
}

TEST_F(MonitorProcess, AMissingLibraryIsReportedPlainly) {
  const fs::path absent = dir_ / "absent" / "libtdjson.so";
  auto result = monitor({}, {{"ZELOR_TDJSON_PATH", platform::path_utf8(absent)}});
  EXPECT_EQ(result.exit_status, 1);
  std::string log = testing::read_file(dir_ / "zelor_fenwa_startup_error.log");
  // The message names the platform's usual library, not the file asked for: on Windows it says
  // tdjson.dll although the path above ends in libtdjson.so. The path is checked separately below.
  const std::string library = platform::current_system() == platform::System::kWindows ? "tdjson.dll" : "libtdjson.so";
  EXPECT_NE(log.find("A biblioteca do Telegram (" + library + ") não pôde ser carregada"), std::string::npos) << log;
  EXPECT_NE(log.find(platform::path_utf8(absent)), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(pid_file()));
}

}  // namespace
}  // namespace zf
