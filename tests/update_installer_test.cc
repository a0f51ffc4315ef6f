/*
 * Drives system::install_with from a published update to the hand-over, against a local HTTPS feed
 * and small shell programs instead of the macOS tools, then the swap script and InstallGuard by
 * themselves. InstallerTest keeps the volume, the installed application, the programs and the
 * temporary folder in one directory; host() points the installer at them and records detached
 * starts without making them. A test sets fields, FakeTools::install() turns them into programs,
 * install() runs the update, and the checks read the message, the recorded calls and what remains
 * in the temporary folder.
 */
#include "system/update_installer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "system/startup_logic.h"
#include "tests/test_support.h"
#include "tests/update_test_feed.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using system::InstallHost;
using system::UpdateError;
using system::UpdateResult;

// The general text for anything that breaks during an install: a tool, the download, the start of
// the setup program. kUnsafe is for updates refused before a byte is fetched.
const std::string kFailed = "Não foi possível instalar a atualização. Tente novamente.";
const std::string kUnsafe = "A atualização publicada não possui download seguro e assinatura SHA-256.";

// Two lower-case digits a byte, high half first: 0xAF gives "af", 64 characters in all.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Holds just the identifier, the one key the tests vary to make a bundle ours or another's.
std::string info_plist(const std::string& identifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n";
}

// hdiutil, ditto, codesign, open, pkill and sleep as small programs in a directory the
// host searches first, run by the real process runner. Each records its
// arguments, one call a line (tab-separated), and exits with the status its
// field holds; hdiutil attach prints `attach_output`, ditto copies.
class FakeTools {
 public:
  // Stores the directory and writes nothing; the programs exist once install() has run.
  explicit FakeTools(fs::path dir) : dir_(std::move(dir)) {}

  // Writes the programs as the fields now say.
  void install() const {
    // Starts from an empty directory, so a tool named in `missing` does not linger from an earlier
    // install(). The call log lies outside and survives.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    testing::write_file(dir_ / "attach.out", attach_output);
    // Shell lines put at the head of each program. Arguments follow the program's name after tabs,
    // so one with spaces, such as a path to "Zelor Fenwa.app", stays a single field. Passing them
    // through %s keeps a % in an argument from being read as a format.
    const std::string record = "printf '%s' \"$(basename \"$0\")\" >>'" + log().string() +
                               "'\nfor a in \"$@\"; do printf '\\t%s' \"$a\" >>'" + log().string() +
                               "'; done\nprintf '\\n' >>'" + log().string() + "'\n";
    auto program = [&](const std::string& name, const std::string& body) {
      if (name == missing) return;
      fs::path path = dir_ / name;
      // The recording comes before the body, so a call is logged even when the program then fails.
      testing::write_file(path, "#!/bin/sh\n" + record + body);
      fs::permissions(path, fs::perms::owner_all);
    };
    // The answer is printed before the exit, so a failing attach still delivers a usable property
    // list: the installer has to go by the status. Any other verb, such as detach, succeeds.
    program("hdiutil", "if [ \"$1\" = attach ]; then cat '" + (dir_ / "attach.out").string() + "'; exit " +
                           std::to_string(attach_status) + "; fi\nexit 0\n");
    // exec makes the status of cp the status of ditto; the quotes keep paths with spaces whole.
    program("ditto", ditto_status == 0 ? "exec cp -R \"$1\" \"$2\"\n" : "exit " + std::to_string(ditto_status) + "\n");
    program("codesign", "exit " + std::to_string(codesign_status) + "\n");
    program("open", "exit " + std::to_string(open_status) + "\n");
    // For the swap script, which names these two without a directory.
    program("pkill", "exit " + std::to_string(pkill_status) + "\n");
    // Returns at once, so the pauses in the swap script are recorded but cost no time.
    program("sleep", "exit 0\n");
  }

  // The fakes first, then the test's own PATH (for anything else).
  std::string search_path() const {
    // Looked up at each call. The rest of the path matters to the fakes themselves, which use
    // basename, cat and cp.
    auto path = platform::get_env("PATH");
    return dir_.string() + ":" + path.value_or("/usr/bin:/bin");
  }

  // Calls in the order they were made, each as program name and arguments. Nothing here clears the
  // log, so calls pile up over several installs until a test deletes the file.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // No log means that no tool ran, which is an empty list and not an error.
    if (!fs::exists(log())) return out;
    std::istringstream lines(testing::read_file(log()));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> call;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) call.push_back(field);
      out.push_back(call);
    }
    return out;
  }
  // Each call as its program and first argument.
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    // at(1) throws for a call without arguments, so this suits tools that were given at least one.
    for (const auto& call : calls()) out.push_back(call.at(0) + " " + call.at(1));
    return out;
  }
  // An empty name gives the directory with a trailing slash, which the swap script test uses as a
  // prefix.
  fs::path program(const std::string& name) const { return dir_ / name; }

  // These fields take effect at the next install(); changing one later leaves the written programs
  // as they were.
  int attach_status = 0;
  std::string attach_output;
  int ditto_status = 0;
  int codesign_status = 0;
  int open_status = 0;
  int pkill_status = 0;
  std::string missing;  // a tool left out: it cannot be started

 private:
  // Beside dir_ and not in it, because install() deletes dir_ and the calls must outlast that.
  fs::path log() const { return dir_.parent_path() / "tool-calls.log"; }
  fs::path dir_;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Larger than two chunks, not a multiple of one.
    payload_.resize(system::DOWNLOAD_CHUNK * 2 + 12345);
    // i / 7 keeps the bytes from repeating each 256: byte 0 is 0 and byte 256 is 36. Chunks lost
    // or written out of order are then likely to change the digest.
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    feed_.server().Get("/update.bin", [this](const httplib::Request& request, httplib::Response& response) {
      bool hold = false;
      {
        std::lock_guard<std::mutex> held(mutex_);
        ++downloads_;
        user_agent_ = request.get_header_value("User-Agent");
        hold = hold_;
        // A promise can be set once, and its future taken once, so hold_ may be true for a single
        // download in a test.
        if (hold) entered_.set_value();
      }
      // Waits after the lock is released. The guard test takes mutex_ to clear hold_ before it
      // releases this download, and would hang if the lock were still held here.
      if (hold) release_.get_future().wait();
      response.set_content(payload_, "application/octet-stream");
    });
    // Started after the route is registered, so no request can arrive before its handler exists.
    feed_.start();

    fs::create_directories(temp_);
    fs::create_directories(dir_ / "volume");
    app_ = dir_ / "Applications" / "Zelor Fenwa.app";
    fs::create_directories(app_ / "Contents" / "MacOS");
    testing::write_file(app_ / "Contents" / "MacOS" / std::string(system::BUNDLE_EXECUTABLE), "old");
    // The first entity has no mount point, so the installer must look past it to the second.
    // attach_answer_ keeps a copy for tests that replace tools_ and need the good answer again.
    tools_.attach_output = attach_answer_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>system-entities</key><array>"
                           "<dict><key>content-hint</key><string>GUID_partition_scheme</string></dict>"
                           "<dict><key>mount-point</key><string>" + (dir_ / "volume").string() +
                           "</string></dict></array></dict></plist>\n";
    tools_.install();
  }

  InstallHost host(platform::System system) {
    // The same host serves each system. Its executable lies inside app_, from which the macOS path
    // finds the bundle to replace; start_detached and set_dll_directory just write down what they
    // were given, in order.
    return InstallHost{
        .system = system,
        .packaged = true,
        .executable = app_ / "Contents" / "MacOS" / std::string(system::BUNDLE_EXECUTABLE),
        .temp_dir = temp_,
        .resource_dir = dir_ / "resources",
        .ca_bundle = feed_.ca_bundle(),
        .runner = &platform::system_runner(),
        .tool_path = tools_.search_path(),
        .start_detached =
            [this](const std::vector<std::string>& argv, const system::Environment& extra) {
              started_.push_back(argv);
              started_env_ = extra;
            },
        .set_dll_directory = [this](const fs::path& dir) { dll_dirs_.push_back(dir.string()); },
    };
  }

  // An empty url means the feed's own file. The digest goes in as given, so a test can pass a
  // wrong or oddly formatted one.
  UpdateResult result(std::string digest, std::string url = "") {
    return UpdateResult{{"state", "available"},
                        {"latest_version", "2.7.0"},
                        {"download_url", url.empty() ? feed_.url("/update.bin") : url},
                        {"sha256", digest}};
  }

  // The bundle needs no signature or program: codesign is a fake, and the identity comes from
  // Info.plist.
  void add_bundle(const std::string& identifier) {
    fs::create_directories(dir_ / "volume" / "Zelor Fenwa.app" / "Contents" / "MacOS");
    testing::write_file(dir_ / "volume" / "Zelor Fenwa.app" / "Contents" / "Info.plist", info_plist(identifier));
  }

  // Lists whatever lies in the temporary folder, so an empty result means a full clean-up.
  // Directory order is unspecified; tests index it when they expect one entry.
  std::vector<fs::path> work_dirs() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_)) out.push_back(entry.path());
    return out;
  }

  // Turns an UpdateError into text with a prefix, so one comparison tells success from refusal.
  // Other exceptions pass through and fail the test, which holds the installer to a single error
  // type.
  std::string install(platform::System system, const UpdateResult& update) {
    try {
      return system::install_with(update, host(system));
    } catch (const UpdateError& error) {
      return std::string("UpdateError: ") + error.what();
    }
  }

  testing::TempDir dir_;
  // A user name with accents puts them into the temporary folder.
  fs::path temp_ = dir_.path() / platform::utf8_path("temporário");
  testing::HttpsFeed feed_{dir_.path()};
  std::string payload_;
  std::mutex mutex_;
  // Counts requests for /update.bin, so 0 proves that a refusal came before any download.
  int downloads_ = 0;
  std::string user_agent_;
  bool hold_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
  fs::path app_;
  // Placed in dir_, so the call log ends up as tool-calls.log directly inside dir_.
  FakeTools tools_{dir_ / "bin"};
  std::string attach_answer_;
  std::vector<std::vector<std::string>> started_;
  system::Environment started_env_;
  std::vector<std::string> dll_dirs_;
};

TEST_F(InstallerTest, WindowsStartsTheVerifiedSetupDetached) {
  std::string digest = "  " + sha256_hex(payload_) + "\n";
  // Capitals and surrounding white space in the published digest must not matter, so the installer
  // has to normalise it before comparing.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ("Zelor Fenwa 2.7.0 baixado e validado. O instalador fechará e reabrirá o aplicativo.",
            install(platform::System::kWindows, result(digest)));

  ASSERT_EQ(1u, work_dirs().size());
  fs::path work = work_dirs().front();
  // rfind with position 0 can match at the start alone, so this checks the prefix of the random
  // directory name.
  EXPECT_EQ(0u, work.filename().string().rfind("zelor-fenwa-update-", 0));
  // The work directory stays after a success, because the setup program just started runs from it.
  EXPECT_EQ(payload_, testing::read_file(work / "Zelor-Fenwa-Update.exe"));
  EXPECT_EQ("ZelorFenwa/2.5.22 (Updater)", user_agent_);
  ASSERT_EQ(1u, started_.size());
  EXPECT_EQ((std::vector<std::string>{(work / "Zelor-Fenwa-Update.exe").string(), "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                      "/CLOSEAPPLICATIONS"}),
            started_.front());
  EXPECT_EQ((system::Environment{{"ZELOR_RESET_ENVIRONMENT", "1"}}), started_env_);
  // The DLL directory is emptied before the start and set back to the resources afterwards; the
  // order in the list shows both steps.
  EXPECT_EQ((std::vector<std::string>{"", (dir_ / "resources").string()}), dll_dirs_);

  // A setup program that cannot be started: the DLL directory comes back
  // all the same, and nothing is left behind.
  dll_dirs_.clear();
  // Clears the successful run's directory, so that the last check sees what the failing run
  // leaves.
  fs::remove_all(work);
  InstallHost failing = host(platform::System::kWindows);
  // A system_error from the start has to come out as an UpdateError with the general message.
  failing.start_detached = [](const std::vector<std::string>&, const system::Environment&) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied));
  };
  try {
    system::install_with(result(sha256_hex(payload_)), failing);
    // Reached when nothing was thrown; without it the test would pass on a silent success.
    ADD_FAILURE() << "installed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(kFailed, error.what());
  }
  EXPECT_EQ((std::vector<std::string>{"", (dir_ / "resources").string()}), dll_dirs_);
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallerTest, DigestMismatchLeavesNothingBehind) {
  // Both have 64 characters, so they pass the length check that stops the 63-character one below,
  // and fail when the bytes are compared. The second is not even hexadecimal; the two downloads
  // show that it gets as far as the first.
  for (std::string digest : {std::string(64, '0'), std::string(64, 'z')}) {
    EXPECT_EQ("UpdateError: O arquivo baixado não passou na verificação de segurança.",
              install(platform::System::kWindows, result(digest)));
    EXPECT_TRUE(work_dirs().empty());
  }
  EXPECT_EQ(2, downloads_);
  EXPECT_TRUE(started_.empty());
}

TEST_F(InstallerTest, RefusalsBeforeAnyDownload) {
  std::string good = sha256_hex(payload_);
  // The feed's address begins with "https", five characters, so substr(5) leaves "://..." to put
  // another scheme in front of.
  std::string http_url = "http" + feed_.url("/update.bin").substr(5);
  std::string upper_url = "HTTPS" + feed_.url("/update.bin").substr(5);
  struct Case {
    const char* name;
    platform::System system;
    bool packaged;
    UpdateResult update;
    std::string message;
  };
  // The key is removed, not emptied, to cover a result that has no address at all.
  UpdateResult no_url = result(good);
  no_url.erase("download_url");
  for (const Case& c : std::vector<Case>{
           {"plain http", platform::System::kWindows, true, result(good, http_url), kUnsafe},
           {"scheme in capitals", platform::System::kMacos, true, result(good, upper_url), kUnsafe},
           {"63-character digest", platform::System::kWindows, true, result(good.substr(1)), kUnsafe},
           {"no address", platform::System::kWindows, true, no_url, kUnsafe},
           {"windows development run", platform::System::kWindows, false, result(good),
            "Teste a atualização a partir do Zelor Fenwa instalado no Windows."},
           {"macos development run", platform::System::kMacos, false, result(good),
            "Teste a atualização automática a partir do Zelor Fenwa instalado em Aplicativos."},
           {"linux", platform::System::kLinux, true, result(good),
            "A instalação automática não está disponível neste sistema."},
       }) {
    SCOPED_TRACE(c.name);
    InstallHost h = host(c.system);
    h.packaged = c.packaged;
    try {
      system::install_with(c.update, h);
      ADD_FAILURE() << "installed";
    } catch (const UpdateError& error) {
      EXPECT_EQ(c.message, error.what());
    }
  }
  InstallHost loose = host(platform::System::kMacos);
  // Packaged, but the executable lies in no .app bundle, so there is nothing the installer could
  // replace.
  loose.executable = dir_ / "bin" / "zelor-fenwa";
  EXPECT_THROW(system::install_with(result(good), loose), UpdateError);
  EXPECT_EQ(0, downloads_);
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallerTest, MacosStagesAVerifiedBundleAndStartsTheSwapScript) {
  add_bundle(std::string(system::APP_ID));
  EXPECT_EQ("Zelor Fenwa 2.7.0 baixado e validado. O aplicativo será reiniciado.",
            install(platform::System::kMacos, result(sha256_hex(payload_))));
  EXPECT_EQ("ZelorFenwa/2.5.4 (Installer)", user_agent_);
  // The order matters: the bundle is copied off the volume, the copy is verified, and the volume
  // is detached once nothing reads from it any more.
  EXPECT_EQ((std::vector<std::string>{"hdiutil attach", "ditto " + (dir_ / "volume" / "Zelor Fenwa.app").string(),
                                      "codesign --verify", "hdiutil detach"}),
            tools_.tools());
  fs::path work = work_dirs().at(0);
  fs::path image = work / "Zelor-Fenwa-update.dmg";
  EXPECT_EQ((std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", "-plist", image.string()}),
            tools_.calls().at(0));
  // The path is the staged copy, so what was verified is what the swap script will install.
  EXPECT_EQ((std::vector<std::string>{"codesign", "--verify", "--deep", "--strict", (work / "Zelor Fenwa.app").string()}),
            tools_.calls().at(2));
  EXPECT_EQ((std::vector<std::string>{"hdiutil", "detach", (dir_ / "volume").string()}), tools_.calls().at(3));
  EXPECT_EQ(payload_, testing::read_file(image));

  fs::path script = work / "install-update.sh";
  EXPECT_EQ(system::swap_script(), testing::read_file(script));
  EXPECT_EQ(fs::perms(0700), fs::status(script).permissions() & fs::perms::mask);
  // sh -n parses the script without running it, which catches a syntax error without touching the
  // application.
  EXPECT_EQ(0, testing::run_process({"/bin/sh", "-n", script.string()}).exit_status);
  ASSERT_EQ(1u, started_.size());
  // Target, staged copy, work directory: the same order in which the swap script test passes them.
  // The target is compared in canonical form, as the temporary directory may lie behind a symbolic
  // link.
  EXPECT_EQ((std::vector<std::string>{script.string(), fs::canonical(app_).string(),
                                      (work / "Zelor Fenwa.app").string(), work.string()}),
            started_.front());
  EXPECT_TRUE(fs::exists(work / "Zelor Fenwa.app" / "Contents" / "Info.plist"));
}

TEST_F(InstallerTest, MacosPrefersTheInstallerPackage) {
  // A good bundle is present as well, so the test shows that the package wins: neither ditto nor
  // codesign is called.
  add_bundle(std::string(system::APP_ID));
  testing::write_file(dir_ / "volume" / "Instalar Zelor Fenwa.pkg", "pkg");
  EXPECT_EQ(
      "Instalador aberto. Clique em Continuar e Instalar; ele fechará e reabrirá o Zelor Fenwa, preservando seus "
      "dados.",
      install(platform::System::kMacos, result(sha256_hex(payload_))));
  fs::path copy = work_dirs().at(0) / "Instalar Zelor Fenwa.pkg";
  EXPECT_EQ("pkg", testing::read_file(copy));
  // The volume is detached before the package is opened, so the installer must have copied it into
  // the work directory first.
  EXPECT_EQ((std::vector<std::string>{"hdiutil attach", "hdiutil detach", "open " + copy.string()}), tools_.tools());
  EXPECT_TRUE(started_.empty());
}

TEST_F(InstallerTest, MacosFailuresRemoveTheWorkDirectory) {
  struct Case {
    const char* name;
    std::string identifier;  // of the bundle on the volume; empty: none
    // Runs after the fields are reset and before tools_.install(), so what it changes ends up in
    // the programs.
    std::function<void()> arrange;
    std::string message;
  };
  const std::string ours(system::APP_ID);
  for (const Case& c : std::vector<Case>{
           {"signature does not verify", ours, [&] { tools_.codesign_status = 1; }, kFailed},
           {"staging copy fails", ours, [&] { tools_.ditto_status = 1; }, kFailed},
           {"codesign cannot be started", ours, [&] { tools_.missing = "codesign"; }, kFailed},
           {"another identity", "com.example.other", [] {}, "A identidade do aplicativo baixado é inválida."},
           {"no application on the volume", "", [] {}, "O pacote baixado não contém o aplicativo Zelor Fenwa."},
           {"no mount point", ours,
            [&] {
              tools_.attach_output = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>system-entities"
                                     "</key><array><dict><key>mount-point</key><string></string></dict></array>"
                                     "</dict></plist>";
            },
            "O instalador não conseguiu abrir a atualização."},
           {"answer that is no property list", ours, [&] { tools_.attach_output = "hdiutil: attach failed"; },
            kFailed},
           {"attach fails", ours, [&] { tools_.attach_status = 1; }, kFailed},
           {"the package does not open", ours,
            [&] {
              testing::write_file(dir_ / "volume" / "Instalar Zelor Fenwa.pkg", "pkg");
              tools_.open_status = 1;
            },
            kFailed},
       }) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, otherwise a bundle or package from an earlier one would still be
    // found, for example where no application is expected.
    fs::remove_all(dir_ / "volume");
    fs::create_directories(dir_ / "volume");
    // A new object brings each status and `missing` back to its default in one step; the attach
    // answer is then restored from the saved copy.
    tools_ = FakeTools(dir_ / "bin");
    tools_.attach_output = attach_answer_;
    if (!c.identifier.empty()) add_bundle(c.identifier);
    c.arrange();
    tools_.install();
    EXPECT_EQ("UpdateError: " + c.message, install(platform::System::kMacos, result(sha256_hex(payload_))));
    EXPECT_TRUE(work_dirs().empty());
    EXPECT_TRUE(started_.empty());
  }
}

// The swap script itself, run by /bin/sh with the fakes: its programs in
// /usr/bin are read from the fakes' directory, rm is the real one.
TEST_F(InstallerTest, SwapScriptStopsCopiesReopensAndCleansUp) {
  std::string script = system::swap_script();
  // Replaces each "/usr/bin/", nine characters, with the fakes' directory, so /usr/bin/ditto runs
  // the fake. The search resumes at the inserted path, so that path must not itself contain
  // "/usr/bin/", or the loop would not end.
  for (std::size_t at = script.find("/usr/bin/"); at != std::string::npos; at = script.find("/usr/bin/", at))
    script.replace(at, 9, tools_.program("").string());
  fs::path target = dir_ / "Applications" / "Zelor Fenwa.app";
  struct Case {
    const char* name;
    int pkill_status;  // 1: no process matched
    int ditto_status;
    int exit_status;
    bool reopened;
  };
  // A pkill that matches nothing is no error and the swap goes on. A failed copy ends the script
  // with 1, before the application is reopened.
  for (const Case& c : {Case{"swap", 0, 0, 0, true}, Case{"nothing running", 1, 0, 0, true},
                        Case{"copy fails", 0, 1, 1, false}}) {
    SCOPED_TRACE(c.name);
    fs::path work = dir_ / "tmp" / "zelor-fenwa-update-x";
    fs::create_directories(work / "Zelor Fenwa.app");
    testing::write_file(work / "install-update.sh", script);
    // Leaves the log with this case's calls alone, since the whole list is compared.
    fs::remove(dir_ / "tool-calls.log");
    tools_.pkill_status = c.pkill_status;
    tools_.ditto_status = c.ditto_status;
    tools_.install();
    // PATH leads to the fakes for pkill and sleep, which the rewriting above does not reach
    // because the script names them without a directory.
    auto run = testing::run_process(
        {"/bin/sh", (work / "install-update.sh").string(), target.string(), (work / "Zelor Fenwa.app").string(),
         work.string()},
        {.env = {{"PATH", tools_.search_path()}}});
    EXPECT_EQ(c.exit_status, run.exit_status) << run.err;
    std::vector<std::vector<std::string>> expected = {
        {"pkill", "-TERM", "-f", target.string() + "/Contents/MacOS/Zelor Fenwa"},
        {"sleep", "2"},
        {"ditto", (work / "Zelor Fenwa.app").string(), target.string()}};
    if (c.reopened) {
      expected.push_back({"open", target.string()});
      expected.push_back({"sleep", "2"});
    }
    EXPECT_EQ(expected, tools_.calls());
    // The work directory goes after a successful swap and stays after a failed copy, with the
    // staged bundle still in it.
    EXPECT_EQ(!c.reopened, fs::exists(work));
    fs::remove_all(work);
  }
}

TEST_F(InstallerTest, ErrorStatusOfTheDownloadIsAFailure) {
  std::string url = feed_.url("/missing.bin");
  // The feed has no such path and answers with an error status. The digest is a valid one, and the
  // message is the general one, not the mismatch: the status is judged before the content.
  EXPECT_EQ("UpdateError: " + kFailed, install(platform::System::kWindows, result(sha256_hex(payload_), url)));
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallerTest, GuardAdmitsOneInstallAtATimeAndThenWaitsTwoMinutes) {
  auto now = std::chrono::steady_clock::now();
  // The guard's clock returns the test's `now` by reference, so adding to it moves the guard's
  // time without waiting.
  system::InstallGuard guard([&] { return now; });
  auto install_through_guard = [&] {
    return guard.run([&] { return system::install_with(result(sha256_hex(payload_)), host(platform::System::kWindows)); });
  };

  {
    std::lock_guard<std::mutex> held(mutex_);
    hold_ = true;
  }
  // launch::async forces a thread. A deferred call would not begin until get(), and the wait for
  // entered_ would hang.
  auto first = std::async(std::launch::async, install_through_guard);
  entered_.get_future().wait();  // the first one is downloading
  try {
    // The second call must be refused at once; if it queued behind the first, the test would hang,
    // as the first is released further down.
    install_through_guard();
    ADD_FAILURE() << "a second install ran";
  } catch (const UpdateError& error) {
    EXPECT_STREQ("Uma atualização já está sendo preparada. Aguarde.", error.what());
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    // Cleared before the release, so the later download neither waits nor sets the promise a
    // second time.
    hold_ = false;
  }
  release_.set_value();
  EXPECT_NE(std::string::npos, first.get().find("baixado e validado"));

  // The clock has not moved since the first install ended, so this is second 119 of the window and
  // still refused. One more second makes 120, which is allowed.
  now += std::chrono::seconds(119);
  try {
    install_through_guard();
    ADD_FAILURE() << "installed inside the pending window";
  } catch (const UpdateError& error) {
    EXPECT_STREQ("O instalador já foi iniciado. Aguarde; se cancelou, tente novamente em dois minutos.",
                 error.what());
  }
  now += std::chrono::seconds(1);
  EXPECT_NO_THROW(install_through_guard());
  // The first install and the one at 120 s; both refusals came before any download.
  EXPECT_EQ(2, downloads_);

  // A failed install opens no window.
  now += std::chrono::seconds(120);
  // The install at 120 s opened a window of its own, which the clock has just passed. This failure
  // must leave the guard free, so the next call succeeds at the same instant.
  EXPECT_THROW(guard.run([]() -> std::string { throw UpdateError("x"); }), UpdateError);
  EXPECT_NO_THROW(guard.run([] { return std::string("ok"); }));
}

}  // namespace
}  // namespace zf
