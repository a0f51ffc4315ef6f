#include "system/update_installer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/path_text.h"
#include "platform/platform.h"
#include "system/startup_logic.h"
#include "tests/test_support.h"
#include "tests/update_test_feed.h"

namespace zf {
namespace {

namespace fs = std::filesystem;
using system::InstallHost;
using system::UpdateError;
using system::UpdateResult;

const std::string kFailed = "Não foi possível instalar a atualização. Tente novamente.";
const std::string kUnsafe = "A atualização publicada não possui download seguro e assinatura SHA-256.";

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

std::string info_plist(const std::string& identifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>\n";
}

// Plays hdiutil, ditto, codesign and open the way the installer uses them.
class FakeTools : public platform::ProcessRunner {
 public:
  platform::RunResult run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    std::string tool = platform::path_utf8(platform::utf8_path(argv[0]).filename());
    if (tool == "hdiutil" && argv[1] == "attach") return {attach_status, attach_output};
    if (tool == "ditto") {
      fs::copy(platform::utf8_path(argv[1]), platform::utf8_path(argv[2]), fs::copy_options::recursive);
      return {0, ""};
    }
    if (tool == "codesign") return {codesign_status, ""};
    return {0, ""};
  }
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(platform::path_utf8(fs::path(call[0]).filename()) + " " + call[1]);
    return out;
  }

  std::vector<std::vector<std::string>> calls;
  int attach_status = 0;
  std::string attach_output;
  int codesign_status = 0;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Larger than two chunks, not a multiple of one.
    payload_.resize(system::DOWNLOAD_CHUNK * 2 + 12345);
    for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    feed_.server().Get("/update.bin", [this](const httplib::Request& request, httplib::Response& response) {
      bool hold = false;
      {
        std::lock_guard<std::mutex> held(mutex_);
        ++downloads_;
        user_agent_ = request.get_header_value("User-Agent");
        hold = hold_;
        if (hold) entered_.set_value();
      }
      if (hold) release_.get_future().wait();
      response.set_content(payload_, "application/octet-stream");
    });
    feed_.start();

    fs::create_directories(temp_);
    fs::create_directories(dir_ / "volume");
    app_ = dir_ / "Applications" / "Zelor Fenwa.app";
    fs::create_directories(app_ / "Contents" / "MacOS");
    testing::write_file(app_ / "Contents" / "MacOS" / "Zelor Fenwa", "old");
    tools_.attach_output = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>system-entities</key><array>"
                           "<dict><key>content-hint</key><string>GUID_partition_scheme</string></dict>"
                           "<dict><key>mount-point</key><string>" + platform::path_utf8(dir_ / "volume") +
                           "</string></dict></array></dict></plist>\n";
  }

  InstallHost host(platform::System system) {
    return InstallHost{
        .system = system,
        .packaged = true,
        .executable = app_ / "Contents" / "MacOS" / "Zelor Fenwa",
        .temp_dir = temp_,
        .resource_dir = dir_ / "resources",
        .ca_bundle = feed_.ca_bundle(),
        .runner = &tools_,
        .start_detached =
            [this](const std::vector<std::string>& argv, const system::Environment& extra) {
              started_.push_back(argv);
              started_env_ = extra;
            },
        .set_dll_directory = [this](const fs::path& dir) { dll_dirs_.push_back(platform::path_utf8(dir)); },
    };
  }

  UpdateResult result(std::string digest, std::string url = "") {
    return UpdateResult{{"state", "available"},
                        {"latest_version", "2.7.0"},
                        {"download_url", url.empty() ? feed_.url("/update.bin") : url},
                        {"sha256", digest}};
  }

  void add_bundle(const std::string& identifier) {
    fs::create_directories(dir_ / "volume" / "Zelor Fenwa.app" / "Contents" / "MacOS");
    testing::write_file(dir_ / "volume" / "Zelor Fenwa.app" / "Contents" / "Info.plist", info_plist(identifier));
  }

  std::vector<fs::path> work_dirs() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_)) out.push_back(entry.path());
    return out;
  }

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
  int downloads_ = 0;
  std::string user_agent_;
  bool hold_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
  fs::path app_;
  FakeTools tools_;
  std::vector<std::vector<std::string>> started_;
  system::Environment started_env_;
  std::vector<std::string> dll_dirs_;
};

TEST_F(InstallerTest, WindowsStartsTheVerifiedSetupDetached) {
  std::string digest = "  " + sha256_hex(payload_) + "\n";
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ("Zelor Fenwa 2.7.0 baixado e validado. O instalador fechará e reabrirá o aplicativo.",
            install(platform::System::kWindows, result(digest)));

  ASSERT_EQ(1u, work_dirs().size());
  fs::path work = work_dirs().front();
  EXPECT_EQ(0u, platform::path_utf8(work.filename()).rfind("zelor-fenwa-update-", 0));
  EXPECT_EQ(payload_, testing::read_file(work / "Zelor-Fenwa-Update.exe"));
  EXPECT_EQ("ZelorFenwa/2.5.22 (Updater)", user_agent_);
  ASSERT_EQ(1u, started_.size());
  EXPECT_EQ((std::vector<std::string>{platform::path_utf8(work / "Zelor-Fenwa-Update.exe"), "/VERYSILENT", "/SUPPRESSMSGBOXES",
                                      "/CLOSEAPPLICATIONS"}),
            started_.front());
  EXPECT_EQ((system::Environment{{"ZELOR_RESET_ENVIRONMENT", "1"}}), started_env_);
  EXPECT_EQ((std::vector<std::string>{"", platform::path_utf8(dir_ / "resources")}), dll_dirs_);

  // A setup program that cannot be started: the DLL directory comes back
  // all the same, and nothing is left behind.
  dll_dirs_.clear();
  fs::remove_all(work);
  InstallHost failing = host(platform::System::kWindows);
  failing.start_detached = [](const std::vector<std::string>&, const system::Environment&) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied));
  };
  try {
    system::install_with(result(sha256_hex(payload_)), failing);
    ADD_FAILURE() << "installed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(kFailed, error.what());
  }
  EXPECT_EQ((std::vector<std::string>{"", platform::path_utf8(dir_ / "resources")}), dll_dirs_);
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallerTest, DigestMismatchLeavesNothingBehind) {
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
  std::string http_url = "http" + feed_.url("/update.bin").substr(5);
  std::string upper_url = "HTTPS" + feed_.url("/update.bin").substr(5);
  struct Case {
    const char* name;
    platform::System system;
    bool packaged;
    UpdateResult update;
    std::string message;
  };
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
  EXPECT_EQ((std::vector<std::string>{"hdiutil attach", "ditto " + platform::path_utf8(dir_ / "volume" / "Zelor Fenwa.app"),
                                      "codesign --verify", "hdiutil detach"}),
            tools_.tools());
  fs::path work = work_dirs().at(0);
  fs::path image = work / "Zelor-Fenwa-update.dmg";
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/hdiutil", "attach", "-nobrowse", "-readonly", "-plist",
                                      platform::path_utf8(image)}),
            tools_.calls[0]);
  EXPECT_EQ(payload_, testing::read_file(image));

  fs::path script = work / "install-update.sh";
  EXPECT_EQ(system::swap_script(), testing::read_file(script));
  // The script is the Mac's; a Windows host has neither modes nor a shell.
  if (platform::current_system() != platform::System::kWindows) {
    EXPECT_EQ(fs::perms(0700), fs::status(script).permissions() & fs::perms::mask);
    EXPECT_EQ(0, testing::run_process({"/bin/sh", "-n", platform::path_utf8(script)}).exit_status);
  }
  ASSERT_EQ(1u, started_.size());
  EXPECT_EQ((std::vector<std::string>{platform::path_utf8(script), platform::path_utf8(fs::canonical(app_)),
                                      platform::path_utf8(work / "Zelor Fenwa.app"), platform::path_utf8(work)}),
            started_.front());
  EXPECT_TRUE(fs::exists(work / "Zelor Fenwa.app" / "Contents" / "Info.plist"));
}

TEST_F(InstallerTest, MacosPrefersTheInstallerPackage) {
  add_bundle(std::string(system::APP_ID));
  testing::write_file(dir_ / "volume" / "Instalar Zelor Fenwa.pkg", "pkg");
  EXPECT_EQ(
      "Instalador aberto. Clique em Continuar e Instalar; ele fechará e reabrirá o Zelor Fenwa, preservando seus "
      "dados.",
      install(platform::System::kMacos, result(sha256_hex(payload_))));
  fs::path copy = work_dirs().at(0) / "Instalar Zelor Fenwa.pkg";
  EXPECT_EQ("pkg", testing::read_file(copy));
  EXPECT_EQ((std::vector<std::string>{"hdiutil attach", "hdiutil detach", "open " + platform::path_utf8(copy)}), tools_.tools());
  EXPECT_TRUE(started_.empty());
}

TEST_F(InstallerTest, MacosFailuresRemoveTheWorkDirectory) {
  const std::string attach_answer = tools_.attach_output;
  struct Case {
    const char* name;
    std::string identifier;  // of the bundle on the volume; empty: none
    std::function<void()> arrange;
    std::string message;
  };
  const std::string ours(system::APP_ID);
  for (const Case& c : std::vector<Case>{
           {"signature does not verify", ours, [&] { tools_.codesign_status = 1; }, kFailed},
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
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "volume");
    fs::create_directories(dir_ / "volume");
    tools_ = FakeTools();
    tools_.attach_output = attach_answer;
    if (!c.identifier.empty()) add_bundle(c.identifier);
    c.arrange();
    EXPECT_EQ("UpdateError: " + c.message, install(platform::System::kMacos, result(sha256_hex(payload_))));
    EXPECT_TRUE(work_dirs().empty());
    EXPECT_TRUE(started_.empty());
  }
}

TEST_F(InstallerTest, ErrorStatusOfTheDownloadIsAFailure) {
  std::string url = feed_.url("/missing.bin");
  EXPECT_EQ("UpdateError: " + kFailed, install(platform::System::kWindows, result(sha256_hex(payload_), url)));
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallerTest, GuardAdmitsOneInstallAtATimeAndThenWaitsTwoMinutes) {
  auto now = std::chrono::steady_clock::now();
  system::InstallGuard guard([&] { return now; });
  auto install_through_guard = [&] {
    return guard.run([&] { return system::install_with(result(sha256_hex(payload_)), host(platform::System::kWindows)); });
  };

  {
    std::lock_guard<std::mutex> held(mutex_);
    hold_ = true;
  }
  auto first = std::async(std::launch::async, install_through_guard);
  entered_.get_future().wait();  // the first one is downloading
  try {
    install_through_guard();
    ADD_FAILURE() << "a second install ran";
  } catch (const UpdateError& error) {
    EXPECT_STREQ("Uma atualização já está sendo preparada. Aguarde.", error.what());
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    hold_ = false;
  }
  release_.set_value();
  EXPECT_NE(std::string::npos, first.get().find("baixado e validado"));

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
  EXPECT_EQ(2, downloads_);

  // A failed install opens no window.
  now += std::chrono::seconds(120);
  EXPECT_THROW(guard.run([]() -> std::string { throw UpdateError("x"); }), UpdateError);
  EXPECT_NO_THROW(guard.run([] { return std::string("ok"); }));
}

}  // namespace
}  // namespace zf
