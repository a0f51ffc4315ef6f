// An installation goes: one at a time (InstallGuard), the result checked
// (HTTPS address, 64-digit digest) before anything touches disk, the download
// streamed into a private work directory while its SHA-256 is computed, then
// the system's hand-over. Windows starts the downloaded setup detached and
// the dashboard ends; macOS mounts the disk image, checks the bundle's
// identity and has a detached script swap the application once this one has
// quit. Every system call goes through InstallHost, so both paths run here
// against fakes; any failure removes the work directory and becomes one
// Portuguese sentence.
#include "system/update_installer.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/process_settings.h"
#include "platform/text.h"
#include "system/plist_doc.h"
#include "system/startup_logic.h"
#include "system/update_http.h"

namespace zf::system {
namespace {

namespace fs = std::filesystem;
using system::UpdateError;
using system::UpdateResult;

// In this group, each sentence is thrown as the text of an UpdateError, which in_work_dir lets
// through unchanged.
constexpr std::string_view kBusy = "Uma atualização já está sendo preparada. Aguarde.";
// The two minutes promised here are the 120 seconds InstallGuard::run adds to pending_until_; the
// two must change together.
constexpr std::string_view kPending =
    "O instalador já foi iniciado. Aguarde; se cancelou, tente novamente em dois minutos.";
constexpr std::string_view kUnsafe = "A atualização publicada não possui download seguro e assinatura SHA-256.";
constexpr std::string_view kDigestMismatch = "O arquivo baixado não passou na verificação de segurança.";
// Takes the place of every exception inside in_work_dir that is not an UpdateError, such as a
// failed request, a full disk or a tool's non-zero exit.
constexpr std::string_view kFailed = "Não foi possível instalar a atualização. Tente novamente.";
constexpr std::string_view kWindowsDevelopment = "Teste a atualização a partir do Zelor Fenwa instalado no Windows.";
constexpr std::string_view kMacDevelopment =
    "Teste a atualização automática a partir do Zelor Fenwa instalado em Aplicativos.";
constexpr std::string_view kNoMountPoint = "O instalador não conseguiu abrir a atualização.";
constexpr std::string_view kNoApp = "O pacote baixado não contém o aplicativo Zelor Fenwa.";
constexpr std::string_view kWrongIdentity = "A identidade do aplicativo baixado é inválida.";
constexpr std::string_view kUnsupported = "A instalação automática não está disponível neste sistema.";

// Looked for at the top of the mounted volume, before kBundleName; the copies in the work
// directory keep the same names.
constexpr std::string_view kPackageName = "Instalar Zelor Fenwa.pkg";
constexpr std::string_view kBundleName = "Zelor Fenwa.app";

// The digest is later compared as plain text with lower-case hexadecimal, so capitals or
// surrounding blanks in the published value must not cause a mismatch.
std::string normalized_digest(const std::string& digest) { return platform::ascii_lower(platform::trim(digest)); }

struct Download {
  std::string url;
  std::string digest;
};

// The first test of both systems, before anything touches disk or network.
Download checked_download(const UpdateResult& result) {
  Download download{system::result_text(result, "download_url"), normalized_digest(system::result_text(result, "sha256"))};
  // The scheme is compared case-sensitively and only at position 0. Only the digest's length is
  // tested here; 64 characters that are no digest can equal no computed one and end as
  // kDigestMismatch.
  if (download.url.rfind("https://", 0) != 0 || download.digest.size() != 64) throw UpdateError(std::string(kUnsafe));
  return download;
}

// Streams the body into `file` and the digest a chunk at a time; the
// lower-case hexadecimal SHA-256 of what was written.
std::string download_to(const Download& download, const fs::path& file, const fs::path& ca_bundle,
                        const std::string& user_agent, long timeout_seconds) {
  // The deleter frees the context on every way out, including an exception thrown from flush in
  // the middle of the transfer.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + platform::path_utf8(file));
  // Network pieces come in any size; they are gathered here so that hashing and writing work on
  // blocks of DOWNLOAD_CHUNK bytes and memory use stays bounded.
  std::string chunk;
  chunk.reserve(DOWNLOAD_CHUNK);
  // Hashes and writes the same bytes, so the digest describes the file. A write error thrown here
  // leaves through the get callback, which stops the transfer and passes the exception on.
  auto flush = [&] {
    if (chunk.empty()) return;
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + platform::path_utf8(file));
    chunk.clear();
  };
  // The time-out covers connecting and silence on the line, not the whole download, so a large
  // file may take longer than timeout_seconds.
  system::Request request{.url = download.url,
                               .ca_bundle = ca_bundle,
                               .headers = {"User-Agent: " + user_agent},
                               .timeout_seconds = timeout_seconds};
  system::get(request, [&](std::string_view data) {
    // Were DOWNLOAD_CHUNK 10 with 7 bytes already held, a piece of 15 would be taken as 3, 10 and
    // 2: two flushes, and 2 bytes left waiting.
    while (!data.empty()) {
      std::size_t take = std::min(DOWNLOAD_CHUNK - chunk.size(), data.size());
      chunk.append(data.substr(0, take));
      data.remove_prefix(take);
      if (chunk.size() == DOWNLOAD_CHUNK) flush();
    }
  });
  // The remainder shorter than a full chunk is still in memory; without this it would be absent
  // from both the file and the digest.
  flush();
  // Closing writes out what the stream still buffers, so some write errors show only in the test
  // after it. The file must also be complete before another program opens it.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + platform::path_utf8(file));
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256 size becomes 32, which gives the 64 hexadecimal digits checked_download asks for.
  EVP_DigestFinal_ex(digest.get(), value, &size);
  return platform::hex(std::string_view(reinterpret_cast<const char*>(value), size));
}

// Runs `install` inside a fresh work directory: any failure removes the
// directory; those without a message of their own become the generic one.
std::string in_work_dir(const InstallHost& host, const std::function<std::string(const fs::path&)>& install) {
  fs::path work = platform::create_unique_directory(host.temp_dir, "zelor-fenwa-update-");
  auto remove = [&] {
    // The error_code form keeps a failed removal from throwing and hiding the error that led here.
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };
  try {
    // On success the directory stays, because the setup program, the opened package or the swap
    // script still needs its files after this returns.
    return install(work);
  } catch (const UpdateError&) {
    remove();
    throw;
  } catch (...) {
    remove();
    throw UpdateError(std::string(kFailed));
  }
}

// The file is already on disk when the digests are compared, so nothing may run, mount or open it
// until this has returned.
void fetch_and_verify(const Download& download, const fs::path& file, const InstallHost& host,
                      const std::string& user_agent, long timeout_seconds) {
  if (download_to(download, file, host.ca_bundle, user_agent, timeout_seconds) != download.digest) {
    throw UpdateError(std::string(kDigestMismatch));
  }
}

// argv with its first element, a tool's name, found on the host's path.
std::vector<std::string> with_tool(const InstallHost& host, std::vector<std::string> argv) {
  std::optional<fs::path> tool = platform::find_program(argv[0], host.tool_path);
  if (!tool) throw std::runtime_error(argv[0] + " not found");
  argv[0] = tool->string();
  return argv;
}

// Any non-zero exit becomes an exception, which is how a failed ditto or codesign stops the
// installation. argv itself keeps the short tool name for the message.
platform::RunResult run_checked(const InstallHost& host, const std::vector<std::string>& argv) {
  platform::RunResult result = host.runner->run(with_tool(host, argv));
  if (result.exit_status != 0) throw std::runtime_error(argv[0] + " failed");
  return result;
}

// Detaching is tidying up on the way to the hand-over: its result is ignored.
void detach(const InstallHost& host, const fs::path& volume) {
  if (auto tool = platform::find_program("hdiutil", host.tool_path)) host.runner->run({tool->string(), "detach", volume.string()});
}

using system::Plist;
using system::string_value;

// Turns the null that parse gives for unreadable text into an exception, so callers can use the
// root without testing it.
Plist parse_plist(std::string_view text) {
  Plist root = system::parse(text);
  if (!root) throw std::runtime_error("not a property list");
  return root;
}

// The first non-empty mount point that `hdiutil attach -plist` reports.
std::optional<fs::path> mount_point(const std::string& output) {
  // Anything the tool printed on its error stream comes before the document.
  auto start = output.find("<?xml");
  // With "note\n" before the document, start is 5 and parsing begins there. Without the marker the
  // whole output is tried.
  Plist root = parse_plist(start == std::string::npos ? output : std::string_view(output).substr(start));
  if (plist_get_node_type(root.get()) != PLIST_DICT) throw std::runtime_error("unexpected hdiutil answer");
  plist_t entities = plist_dict_get_item(root.get(), "system-entities");
  // A missing list means no mount point, reported as kNoMountPoint; a list of the wrong kind
  // throws and ends as kFailed.
  if (entities == nullptr) return std::nullopt;
  if (plist_get_node_type(entities) != PLIST_ARRAY) throw std::runtime_error("unexpected hdiutil answer");
  // The nodes belong to root and are freed with it, so they must not be freed here. Entries
  // without a mount point are passed over.
  for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
    plist_t entity = plist_array_get_item(entities, i);
    if (plist_get_node_type(entity) != PLIST_DICT) throw std::runtime_error("unexpected hdiutil answer");
    auto point = string_value(plist_dict_get_item(entity, "mount-point"));
    if (point && !point->empty()) return fs::path(*point);
  }
  return std::nullopt;
}

std::string bundle_identifier(const fs::path& bundle) {
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!in) throw std::runtime_error("no Info.plist");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Plist root = parse_plist(text);
  if (plist_get_node_type(root.get()) != PLIST_DICT) throw std::runtime_error("unexpected Info.plist");
  // A missing or non-string identifier becomes empty text, which differs from APP_ID and so is
  // refused by the caller.
  return string_value(plist_dict_get_item(root.get(), "CFBundleIdentifier")).value_or("");
}

std::string install_windows(const UpdateResult& result, const InstallHost& host) {
  if (!host.packaged) throw UpdateError(std::string(kWindowsDevelopment));
  Download download = checked_download(result);
  return in_work_dir(host, [&](const fs::path& work) {
    fs::path setup = work / "Zelor-Fenwa-Update.exe";
    fetch_and_verify(download, setup, host, "ZelorFenwa/2.5.22 (Updater)", 120);
    // The setup program must not load DLLs from our resource directory.
    host.set_dll_directory({});
    // The cleared DLL directory is needed only while the child starts; both the failing and the
    // normal way put resource_dir back for this process.
    try {
      host.start_detached({platform::path_utf8(setup), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS"},
                          {{std::string(FRESH_START_ENV), "1"}});
    } catch (...) {
      host.set_dll_directory(host.resource_dir);
      throw;
    }
    host.set_dll_directory(host.resource_dir);
    return "Zelor Fenwa " + system::result_text(result, "latest_version") +
           " baixado e validado. O instalador fechará e reabrirá o aplicativo.";
  });
}

std::string install_macos(const UpdateResult& result, const InstallHost& host) {
  std::optional<fs::path> installed = installed_app(host.executable);
  // Without an enclosing .app there is no target for the swap, so this is settled before anything
  // is downloaded.
  if (!host.packaged || !installed) throw UpdateError(std::string(kMacDevelopment));
  Download download = checked_download(result);
  return in_work_dir(host, [&](const fs::path& work) {
    fs::path image = work / "Zelor-Fenwa-update.dmg";
    fetch_and_verify(download, image, host, "ZelorFenwa/2.5.4 (Installer)", 60);
    // The -plist switch selects the output format mount_point reads; -nobrowse keeps the volume
    // from appearing in the Finder.
    platform::RunResult attached =
        run_checked(host, {"hdiutil", "attach", "-nobrowse", "-readonly", "-plist", image.string()});
    std::optional<fs::path> volume = mount_point(attached.output);
    if (!volume) throw UpdateError(std::string(kNoMountPoint));

    fs::path package = *volume / kPackageName;
    if (fs::is_regular_file(package)) {
      // The package is copied out so that the volume can be detached before the installer opens
      // it.
      fs::path copy = work / kPackageName;
      fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::status(package).permissions());
      fs::last_write_time(copy, fs::last_write_time(package));
      detach(host, *volume);
      run_checked(host, {"open", copy.string()});
      return std::string(
          "Instalador aberto. Clique em Continuar e Instalar; ele fechará e reabrirá o Zelor Fenwa, "
          "preservando seus dados.");
    }

    fs::path bundle = *volume / kBundleName;
    if (!fs::is_directory(bundle)) throw UpdateError(std::string(kNoApp));
    fs::path staged = work / kBundleName;
    run_checked(host, {"ditto", bundle.string(), staged.string()});
    // The checks run on the staged copy, not on the volume, because these are the files the script
    // will install. The signature comes first, since it also covers the Info.plist read next.
    run_checked(host, {"codesign", "--verify", "--deep", "--strict", staged.string()});
    if (bundle_identifier(staged) != system::APP_ID) throw UpdateError(std::string(kWrongIdentity));
    detach(host, *volume);

    fs::path script = work / "install-update.sh";
    {
      std::ofstream out(script, std::ios::binary | std::ios::trunc);
      out << swap_script();
      out.close();
      if (!out) throw std::runtime_error("cannot write " + script.string());
    }
    // The script is started directly, so it needs the execute bit; replace leaves the owner's
    // rights alone, mode 0700.
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
    // The order is fixed by swap_script: $1 the installed application, $2 the staged one, $3 the
    // work directory, which the script deletes itself.
    host.start_detached({script.string(), installed->string(), staged.string(), work.string()}, {});
    return "Zelor Fenwa " + system::result_text(result, "latest_version") + " baixado e validado. O aplicativo será reiniciado.";
  });
}

}  // namespace

// Paths arrive as quoted arguments, so the space in the bundle's name does no harm. The first
// pause gives the running program time to quit before its files are overwritten; if ditto fails,
// nothing is opened or deleted. The work directory, which holds the script too, goes last.
std::string swap_script() {
  return "#!/bin/sh\n"
         "target=\"$1\"\n"
         "source=\"$2\"\n"
         "work=\"$3\"\n"
         "pkill -TERM -f \"$target/Contents/MacOS/" + std::string(BUNDLE_EXECUTABLE) + "\" 2>/dev/null || true\n"
         "sleep 2\n"
         "/usr/bin/ditto \"$source\" \"$target\" || exit 1\n"
         "/usr/bin/open \"$target\"\n"
         "sleep 2\n"
         "/bin/rm -rf \"$work\"\n";
}

// Finds the nearest enclosing .app: from X.app/Contents/MacOS/program the walk visits MacOS, then
// Contents, then returns X.app.
std::optional<fs::path> installed_app(const fs::path& executable) {
  std::error_code error;
  fs::path resolved = fs::canonical(executable, error);
  // canonical needs an existing file; when it fails, the absolute path is searched with its links
  // unresolved.
  if (error) resolved = fs::absolute(executable, error);
  for (fs::path dir = resolved.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") return dir;
    // The root is its own parent, so without this the loop would never end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// The system is read from the host, not fixed at compile time, which lets either path run on any
// machine.
std::string install_with(const UpdateResult& result, const InstallHost& host) {
  switch (host.system) {
    case platform::System::kWindows:
      return install_windows(result, host);
    case platform::System::kMacos:
      return install_macos(result, host);
    case platform::System::kLinux:
      break;
  }
  throw UpdateError(std::string(kUnsupported));
}

InstallGuard::InstallGuard(Clock clock) : clock_(std::move(clock)) {}

std::string InstallGuard::run(const std::function<std::string()>& install) {
  // A second caller is refused at once instead of waiting out a download. The lock is held through
  // install and also guards pending_until_.
  std::unique_lock<std::mutex> held(lock_, std::try_to_lock);
  if (!held.owns_lock()) throw UpdateError(std::string(kBusy));
  if (clock_() < pending_until_) throw UpdateError(std::string(kPending));
  std::string message = install();
  // Reached only when install returned, so a failure can be retried immediately. The period counts
  // from the end: finished at second 1000, calls are refused until 1120, and at 1120 exactly one
  // is accepted.
  pending_until_ = clock_() + std::chrono::seconds(120);
  return message;
}

// The tool_path is not set here and keeps its default from InstallHost.
InstallHost production_host() {
  return InstallHost{
      .system = platform::current_system(),
      .packaged = platform::frozen(),
      .executable = platform::executable_path(),
      .temp_dir = fs::temp_directory_path(),
      .resource_dir = platform::resource_dir(),
      .ca_bundle = system::shipped_ca_bundle(),
      .runner = &platform::system_runner(),
      .start_detached = &platform::start_detached,
      .set_dll_directory = &platform::set_dll_directory,
  };
}

std::string install_update(const UpdateResult& result) {
  // The production host's clock is the process's, like the rest of it.
  static InstallGuard guard([] { return platform::Env::real().steady_now(); });
  // The host is built inside the guarded call, so a refused request builds none. The guard is
  // static because all callers must share one lock and one waiting period.
  return guard.run([&] { return install_with(result, production_host()); });
}

}  // namespace zf::system
