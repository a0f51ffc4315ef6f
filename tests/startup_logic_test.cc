/*
 * Checks switching automatic start on and off, through a Run value for Windows and a launchd agent
 * for macOS, without touching the machine's own registration. The Windows test works on a key kept
 * in memory. The Mac tests share a fixture with a temporary home, program and tools, and a runner
 * that records commands instead of running them. They switch, then compare the recorded commands,
 * the property list on disk and the answer of the validity check. The last test repeats the
 * sequence with real processes.
 */
#include "system/startup_logic.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <map>
#include <system_error>

#include "platform/path_text.h"
#include "tests/test_support.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using system::RunKey;

// A Run key held in a map. Setting broken makes each operation throw permission_denied, which lets
// a test tell a failing registry from a value that is simply absent.
class FakeRunKey : public RunKey {
 public:
  std::optional<std::string> read(std::string_view name) override {
    if (broken) throw std::system_error(std::make_error_code(std::errc::permission_denied));
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view name, std::string_view value) override {
    if (broken) throw std::system_error(std::make_error_code(std::errc::permission_denied));
    values[std::string(name)] = value;
  }
  void remove(std::string_view name) override {
    if (broken) throw std::system_error(std::make_error_code(std::errc::permission_denied));
    // Erasing a name that is not there does nothing, so switching off twice is no error at this
    // level.
    values.erase(std::string(name));
  }
  std::map<std::string, std::string> values;
  bool broken = false;
};

// Answers id -u and records what launchctl was asked.
class FakeLaunchd : public platform::ProcessRunner {
 public:
  platform::RunResult run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    // The program arrives as a full path, so only its file name is compared. The blank and the
    // newline around 501 must be trimmed by the caller, or the target would not read gui/501.
    if (fs::path(argv[0]).filename() == "id") return {0, " 501\n"};
    if (argv.size() > 1 && argv[1] == "bootstrap") return {bootstrap_status, ""};
    return {bootout_status, ""};
  }
  std::vector<std::vector<std::string>> calls;
  int bootstrap_status = 0;
  int bootout_status = 3;  // nothing loaded: ignored
};

TEST(WindowsStartup, RunValueAndItsChecks) {
  testing::TempDir dir;
  fs::path exe = dir / "Zelor Fenwa.exe";
  testing::write_file(exe, "");
  const std::vector<std::string> command{exe.string(), "--tray"};
  // Each part is quoted, the flag too. The space in the program's name would otherwise split the
  // path.
  const std::string quoted = "\"" + exe.string() + "\" \"--tray\"";
  EXPECT_EQ(quoted, system::run_value(command));

  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool broken;
    bool enabled;
    bool valid;
  };
  // Enabled asks only whether a value exists, so another program's path still counts. Valid wants
  // exactly the text run_value makes, which is why an unquoted flag fails. A registry that cannot
  // be read answers false to both instead of throwing.
  for (const Case& c : std::vector<Case>{
           {"this copy", quoted, false, true, true},
           {"another executable", "\"C:\\Outro\\Zelor Fenwa.exe\" \"--tray\"", false, true, false},
           {"flag not quoted", "\"" + exe.string() + "\" --tray", false, true, false},
           {"no value", std::nullopt, false, false, false},
           {"registry failure", quoted, true, false, false},
       }) {
    SCOPED_TRACE(c.name);
    FakeRunKey key;
    if (c.value) key.values["Zelor Fenwa"] = *c.value;
    key.broken = c.broken;
    EXPECT_EQ(c.enabled, system::windows_startup_enabled(key));
    EXPECT_EQ(c.valid, system::windows_startup_configuration_valid(key, command));
  }

  FakeRunKey key;
  key.values["Zelor Fenwa"] = "old";
  system::windows_set_startup(key, true, command);
  EXPECT_EQ(quoted, key.values["Zelor Fenwa"]);
  fs::remove(exe);
  // The stored value still matches the command here, so only the missing program can make it
  // invalid.
  EXPECT_FALSE(system::windows_startup_configuration_valid(key, command)) << "program deleted";
  system::windows_set_startup(key, false, command);
  EXPECT_TRUE(key.values.empty());
  EXPECT_NO_THROW(system::windows_set_startup(key, false, command));
  key.broken = true;
  // Unlike the two queries, a switch that fails must reach the caller.
  EXPECT_THROW(system::windows_set_startup(key, true, command), std::system_error);
}

class MacStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Applications");
    testing::write_file(exe_, "");
    fs::create_directories(dir_ / "home");
    // What the recording runner is handed: the programs exist, never run.
    for (const fs::path& program : {id_, launchctl_}) {
      testing::write_file(program, "#!/bin/sh\nexit 99\n");
      fs::permissions(program, fs::perms::owner_all);
    }
  }
  system::MacHost host(const fs::path& data_dir) {
    // The host only points at the fixture's runner, so it must not outlive the test. The search
    // path is the temporary bin directory, so the tools found are the ones written in SetUp.
    return {.home = dir_ / "home", .data_dir = data_dir, .runner = &launchd_, .tool_path = (dir_ / "bin").string()};
  }
  fs::path plist() const { return system::mac_plist(dir_ / "home"); }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  testing::TempDir dir_;
  fs::path exe_ = dir_ / "Applications" / "Zelor Fenwa";
  std::vector<std::string> command_{exe_.string(), "--tray"};
  FakeLaunchd launchd_;
  fs::path id_ = dir_ / "bin" / "id";
  fs::path launchctl_ = dir_ / "bin" / "launchctl";
};

TEST_F(MacStartup, PropertyListHoldsTheAgentInAlphabeticalOrder) {
  fs::path data = dir_ / "data";
  std::string xml = system::launch_agent_plist(command_, data);
  std::vector<std::string> keys;
  // One tab marks a key of the outer dictionary. Nested keys such as SuccessfulExit are indented
  // further and do not match.
  for (size_t at = xml.find("\n\t<key>"); at != std::string::npos; at = xml.find("\n\t<key>", at + 1)) {
    // Seven characters are skipped: the newline, the tab and the five of <key>.
    size_t start = at + 7;
    keys.push_back(xml.substr(start, xml.find("</key>", start) - start));
  }
  EXPECT_EQ((std::vector<std::string>{"KeepAlive", "Label", "LimitLoadToSessionType", "ProgramArguments", "RunAtLoad",
                                      "StandardErrorPath", "StandardOutPath", "ThrottleInterval", "WorkingDirectory"}),
            keys);

  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(nullptr, root);
  // The library allocates the string, so it is copied and then freed. If nothing is returned, the
  // pointer stays null and the result is empty text.
  auto text = [&](const char* key) {
    char* value = nullptr;
    plist_get_string_val(plist_dict_get_item(root, key), &value);
    std::string out = value ? value : "";
    free(value);
    return out;
  };
  EXPECT_EQ("br.com.zelorfenwa.app", text("Label"));
  EXPECT_EQ("Aqua", text("LimitLoadToSessionType"));
  EXPECT_EQ(data.string(), text("WorkingDirectory"));
  EXPECT_EQ((data / "zelor_fenwa.log").string(), text("StandardOutPath"));
  EXPECT_EQ((data / "zelor_fenwa_error.log").string(), text("StandardErrorPath"));
  uint8_t flag = 0;
  plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &flag);
  EXPECT_EQ(1, flag);
  // flag still holds 1 from the check above, so a read that sets nothing cannot pass for false.
  plist_get_bool_val(plist_dict_get_item(plist_dict_get_item(root, "KeepAlive"), "SuccessfulExit"), &flag);
  EXPECT_EQ(0, flag);
  // With SuccessfulExit false as the only condition, launchd restarts the program after a failure
  // but leaves it alone after a normal exit. A further condition could bring it back after the
  // user quits.
  EXPECT_EQ(1u, plist_dict_get_size(plist_dict_get_item(root, "KeepAlive")));
  uint64_t interval = 0;
  plist_get_uint_val(plist_dict_get_item(root, "ThrottleInterval"), &interval);
  EXPECT_EQ(10u, interval);
  plist_free(root);
}

TEST_F(MacStartup, ValidityOfTheFileOnDisk) {
  auto agent = [&](const std::string& arguments) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + arguments +
           "</dict></plist>\n";
  };
  const std::string matching = "<key>ProgramArguments</key><array><string>" + exe_.string() +
                               "</string><string>--tray</string></array>";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool valid;
  };
  // Only ProgramArguments is compared: the second case has no label or log paths and is still
  // valid. Files that do not parse or have another shape give false, not an exception.
  for (const Case& c : std::vector<Case>{
           {"written by us", system::launch_agent_plist(command_, dir_ / "data"), true},
           {"same arguments", agent(matching), true},
           {"other arguments", agent("<key>ProgramArguments</key><array><string>" + exe_.string() +
                                     "</string><string>--dashboard</string></array>"),
            false},
           {"no arguments", agent(""), false},
           {"empty arguments", agent("<key>ProgramArguments</key><array/>"), false},
           {"arguments not an array", agent("<key>ProgramArguments</key><string>x</string>"), false},
           {"array at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", false},
           {"not a property list", "isto não é um plist", false},
           {"empty file", "", false},
           {"no file", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, or "no file" would be judged on an old one.
    fs::remove(plist());
    if (c.file) {
      fs::create_directories(plist().parent_path());
      testing::write_file(plist(), *c.file);
    }
    EXPECT_EQ(c.valid, system::mac_startup_configuration_valid(plist(), command_));
  }
  fs::remove(exe_);
  EXPECT_FALSE(system::mac_startup_configuration_valid(plist(), command_)) << "executable deleted";
}

TEST_F(MacStartup, SwitchingOnLoadsTheAgentAndOffRemovesIt) {
  system::mac_set_startup(true, host(dir_ / "data"), command_);
  const std::string path = plist().string();
  // The user id comes first because it names the launchd domain, gui/501. An agent already loaded
  // is then taken out before the new one goes in; the fake answers that bootout with 3, and the
  // switch still succeeds.
  EXPECT_EQ((std::vector<std::vector<std::string>>{{platform::path_utf8(id_), "-u"},
                                                   {platform::path_utf8(launchctl_), "bootout", "gui/501", path},
                                                   {platform::path_utf8(launchctl_), "bootstrap", "gui/501", path}}),
            launchd_.calls);
  EXPECT_TRUE(system::mac_startup_configuration_valid(plist(), command_));

  launchd_.calls.clear();
  system::mac_set_startup(false, host(dir_ / "data"), command_);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{platform::path_utf8(id_), "-u"}, {platform::path_utf8(launchctl_), "bootout", "gui/501", path}}),
            launchd_.calls);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_NO_THROW(system::mac_set_startup(false, host(dir_ / "data"), command_)) << "nothing registered";

  // What cannot be deleted would load again at the next login.
  fs::create_directories(plist() / "x");
  EXPECT_THROW(system::mac_set_startup(false, host(dir_ / "data"), command_), std::system_error);
}

TEST_F(MacStartup, FailuresLeaveNoPropertyList) {
  launchd_.bootstrap_status = 5;
  try {
    system::mac_set_startup(true, host(dir_ / "data"), command_);
    ADD_FAILURE() << "switched on";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("O macOS não conseguiu ativar a inicialização automática.", error.what());
  }
  // The list has to go after a refused bootstrap. Left in place, launchd would load it at the next
  // login although the user was told that switching on failed.
  EXPECT_FALSE(fs::exists(plist()));

  // A launchctl that cannot start says so, not that macOS refused.
  launchd_.bootstrap_status = -1;
  try {
    system::mac_set_startup(true, host(dir_ / "data"), command_);
    ADD_FAILURE() << "switched on";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(0u, std::string(error.what()).rfind("cannot start " + launchctl_.string(), 0)) << error.what();
  }
  EXPECT_FALSE(fs::exists(plist()));

  struct Case {
    fs::path data_dir;
    bool refused;
  };
  const fs::path desktop = dir_ / "home" / "Desktop";
  launchd_.bootstrap_status = 0;
  // The desktop folder and anything below it are refused, also when the path is written with "./".
  // Desktop2 merely begins with the same letters and is allowed, so paths must be compared by
  // whole components.
  for (const Case& c : std::vector<Case>{{desktop, true},
                                         {desktop / "zelor" / "dados", true},
                                         {dir_ / "home" / "./Desktop/x", true},
                                         {dir_ / "home" / "Desktop2", false}}) {
    SCOPED_TRACE(c.data_dir.string());
    launchd_.calls.clear();
    fs::remove(plist());
    try {
      system::mac_set_startup(true, host(c.data_dir), command_);
      EXPECT_FALSE(c.refused);
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(0u, std::string(error.what()).rfind("Nesta versão de desenvolvimento, o macOS bloqueia", 0));
      EXPECT_FALSE(fs::exists(plist()));
      // The refusal comes before any command is run, so an agent that is already loaded is not
      // disturbed.
      EXPECT_TRUE(launchd_.calls.empty());
      // Switching off must work from a refused folder too, or a user could not get rid of an
      // earlier registration.
      EXPECT_NO_THROW(system::mac_set_startup(false, host(c.data_dir), command_));
    }
  }
}

// The same sequence through the real runner and small id and launchctl
// programs that record their arguments: a refused bootstrap, and a
// launchctl that is not there at all, leave no property list.
TEST_F(MacStartup, LaunchctlProgramsThroughTheRealRunner) {
  fs::path bin = dir_ / "fakebin";
  fs::path log = dir_ / "launchctl.log";
  // Rebuilds both scripts with the wanted bootstrap status. Any other launchctl command exits with
  // 3, so bootout fails each time and must be tolerated. Each call adds its arguments to the log
  // as one line.
  auto install = [&](int bootstrap_status) {
    fs::remove_all(bin);
    testing::write_file(bin / "id", "#!/bin/sh\necho 501\n");
    testing::write_file(bin / "launchctl", "#!/bin/sh\necho \"$*\" >>'" + log.string() + "'\n[ \"$1\" = bootstrap ] && exit " +
                                               std::to_string(bootstrap_status) + "\nexit 3\n");
    for (const char* name : {"id", "launchctl"}) fs::permissions(bin / name, fs::perms::owner_all);
  };
  system::MacHost real{.home = dir_ / "home", .data_dir = dir_ / "data", .runner = &platform::system_runner(),
                       .tool_path = bin.string()};
  const std::string path = plist().string();

  install(0);
  system::mac_set_startup(true, real, command_);
  // Read before the next install, because the log lies outside the script directory and later
  // calls would add to it.
  EXPECT_EQ("bootout gui/501 " + path + "\nbootstrap gui/501 " + path + "\n", testing::read_file(log));
  EXPECT_TRUE(system::mac_startup_configuration_valid(plist(), command_));

  install(5);
  EXPECT_THROW(system::mac_set_startup(true, real, command_), std::runtime_error);
  EXPECT_FALSE(fs::exists(plist()));

  // id stays in place, so the user id is still found and launchctl is the only tool missing.
  fs::remove(bin / "launchctl");
  try {
    system::mac_set_startup(true, real, command_);
    ADD_FAILURE() << "switched on";
  } catch (const std::runtime_error& error) {
    // A tool absent from the search path is reported by its bare name, whereas one that was found
    // but did not start is reported with its full path.
    EXPECT_STREQ("cannot start launchctl: not found", error.what());
  }
  EXPECT_FALSE(fs::exists(plist()));
}

}  // namespace
}  // namespace zf
