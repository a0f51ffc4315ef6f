// Start at login is one decision written twice: the Windows Run value and
// the macOS LaunchAgent, each checked against the command this executable
// would register, so a moved or replaced copy registers itself again.
// Everything the system does goes through RunKey or MacHost, which keeps both
// paths testable on any system; a failed removal of the agent is an error,
// since a file that stays loads again at the next login.
#include "system/startup_logic.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "system/plist_doc.h"
#include "platform/path_text.h"

namespace zf::system {
namespace {

namespace fs = std::filesystem;

// Thrown when the data directory lies in the Desktop folder, before anything is written.
constexpr std::string_view kDesktop =
    "Nesta versão de desenvolvimento, o macOS bloqueia a inicialização de programas dentro do Desktop. "
    "A opção ficará disponível no instalador, dentro da pasta Aplicativos.";
constexpr std::string_view kBootstrapFailed = "O macOS não conseguiu ativar a inicialização automática.";

using system::Plist;

// An empty path and a failed file system query both read as absent; the error code overload keeps
// the query from throwing.
bool exists(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(platform::utf8_path(path), error);
}

// Components without the empty and "." ones; links and ".." stay as written.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    // A trailing slash yields an empty last component, so without this "/Users/a/Desktop/" would
    // have one component more than "/Users/a/Desktop" and the prefix comparison would fail.
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Compares whole components, not characters: "/Users/a/Desktop/x" is below "/Users/a/Desktop",
// while "/Users/a/Desktop2" is not. The length check must come first, since std::equal reads as
// many components of inner as outer has.
bool at_or_below(const fs::path& path, const fs::path& dir) {
  auto inner = components(path);
  auto outer = components(dir);
  if (inner.size() < outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

std::string trimmed(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

// Only a status of -1, a program that could not be started, becomes an exception here. Any other
// exit status goes back to the caller, who decides whether it matters.
platform::RunResult run(const MacHost& host, const std::vector<std::string>& argv) {
  platform::RunResult result = host.runner->run(argv);
  if (result.exit_status == -1) {
    throw std::runtime_error("cannot start " + argv[0] + (result.output.empty() ? "" : ": " + result.output));
  }
  return result;
}

// The output of id ends in a newline that must not reach launchctl: "501\n" becomes "gui/501".
std::string launchd_domain(const MacHost& host) { return "gui/" + trimmed(run(host, {"/usr/bin/id", "-u"}).output); }

// Element of ProgramArguments as text; absent for kinds without one.
std::optional<std::string> node_text(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING:
      return system::string_value(node);
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // An integer element becomes its decimal text, so 5 compares equal to the argument "5".
      return std::to_string(value);
    }
    default:
      return std::nullopt;
  }
}

// For use while another exception is being handled: a failure here must not replace the one being
// reported.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A file that stays would load again at the next login, so only its absence
// is no error.
void remove_file(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
    throw std::system_error(error, "cannot remove " + platform::path_utf8(path));
  }
}

}  // namespace

// For example, the elements C:\A b\z.exe and tray give "C:\A b\z.exe" "tray"; the quotes keep a
// path with spaces one argument.
std::string run_value(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& element : command) {
    if (!out.empty()) out += ' ';
    out += '"' + element + '"';
  }
  return out;
}

bool windows_startup_enabled(RunKey& key) {
  try {
    // Presence alone decides here; whether the value still names this copy is the question of
    // windows_startup_configuration_valid.
    return key.read(RUN_VALUE_NAME).has_value();
  } catch (...) {
    return false;
  }
}

bool windows_startup_configuration_valid(RunKey& key, const std::vector<std::string>& expected) {
  std::optional<std::string> value;
  try {
    value = key.read(RUN_VALUE_NAME);
  } catch (...) {
    return false;
  }
  // The text must match run_value exactly, so the same command with other quoting or spacing
  // counts as invalid. The empty check guards expected.front().
  return value && !expected.empty() && *value == run_value(expected) && exists(expected.front());
}

void windows_set_startup(RunKey& key, bool enabled, const std::vector<std::string>& command) {
  if (enabled) {
    key.write(RUN_VALUE_NAME, run_value(command));
  } else {
    key.remove(RUN_VALUE_NAME);
  }
}

fs::path mac_plist(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(APP_ID) + ".plist");
}

std::string launch_agent_plist(const std::vector<std::string>& command, const fs::path& data_dir) {
  // Only root is owned by a smart pointer. Setting an item hands the child to its container, so
  // keep_alive and arguments are freed with root and must not be freed separately.
  Plist root(plist_new_dict());
  plist_t keep_alive = plist_new_dict();
  // With SuccessfulExit false, launchd starts the program again after a failing exit but leaves it
  // stopped after a normal one.
  plist_dict_set_item(keep_alive, "SuccessfulExit", plist_new_bool(0));
  plist_t arguments = plist_new_array();
  for (const auto& element : command) plist_array_append_item(arguments, plist_new_string(element.c_str()));
  // Inserted in alphabetical order: the writer keeps insertion order.
  plist_dict_set_item(root.get(), "KeepAlive", keep_alive);
  plist_dict_set_item(root.get(), "Label", plist_new_string(std::string(APP_ID).c_str()));
  // Limits the agent to graphical login sessions, matching the "gui/" domain it is loaded into.
  plist_dict_set_item(root.get(), "LimitLoadToSessionType", plist_new_string("Aqua"));
  plist_dict_set_item(root.get(), "ProgramArguments", arguments);
  plist_dict_set_item(root.get(), "RunAtLoad", plist_new_bool(1));
  plist_dict_set_item(root.get(), "StandardErrorPath",
                      plist_new_string(platform::path_utf8(data_dir / "zelor_fenwa_error.log").c_str()));
  plist_dict_set_item(root.get(), "StandardOutPath", plist_new_string(platform::path_utf8(data_dir / "zelor_fenwa.log").c_str()));
  // Seconds launchd leaves at least between two starts, which slows down a program that keeps
  // failing.
  plist_dict_set_item(root.get(), "ThrottleInterval", plist_new_uint(10));
  plist_dict_set_item(root.get(), "WorkingDirectory", plist_new_string(platform::path_utf8(data_dir).c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml == nullptr) throw std::runtime_error("cannot write the property list");
  std::string out(xml, length);
  // The buffer belongs to libplist and is released by its own function, after out has taken a
  // copy.
  plist_to_xml_free(xml);
  return out;
}

// Only ProgramArguments is compared; a file that differs in other keys, such as the log paths,
// still counts as valid.
bool mac_startup_configuration_valid(const fs::path& plist, const std::vector<std::string>& expected) {
  std::error_code error;
  if (!fs::is_regular_file(plist, error)) return false;
  std::ifstream in(plist, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  Plist root = system::parse(text);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return false;
  std::vector<std::string> arguments;
  // A missing key is not rejected here: arguments stays empty and the final check returns false.
  if (plist_t node = plist_dict_get_item(root.get(), "ProgramArguments")) {
    if (plist_get_node_type(node) != PLIST_ARRAY) return false;
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
      std::optional<std::string> element = node_text(plist_array_get_item(node, i));
      if (!element) return false;
      arguments.push_back(*element);
    }
  }
  return !arguments.empty() && arguments == expected && exists(arguments.front());
}

void mac_set_startup(bool enabled, const MacHost& host, const std::vector<std::string>& command) {
  fs::path plist = mac_plist(host.home);
  if (!enabled) {
    std::string domain = launchd_domain(host);
    // The exit status is ignored, because an agent that is not loaded has nothing to unload and
    // its file must still go. If launchctl cannot be started, run throws and the file stays.
    run(host, {"/bin/launchctl", "bootout", domain, platform::path_utf8(plist)});
    remove_file(plist);
    return;
  }
  // Checked before the directory or file is created, so a refusal leaves any earlier registration
  // as it was.
  if (at_or_below(host.data_dir, host.home / "Desktop")) throw std::runtime_error(std::string(kDesktop));
  fs::create_directories(plist.parent_path());
  {
    std::ofstream out(plist, std::ios::binary | std::ios::trunc);
    out << launch_agent_plist(command, host.data_dir);
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, still shows
    // in the stream state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + platform::path_utf8(plist));
  }
  // A file that launchd did not take would pass for a registration.
  try {
    std::string domain = launchd_domain(host);
    // Bootstrap refuses an agent that is already loaded, so an earlier one is unloaded first. On a
    // first registration this fails harmlessly, hence the unchecked status.
    run(host, {"/bin/launchctl", "bootout", domain, platform::path_utf8(plist)});
    platform::RunResult loaded = run(host, {"/bin/launchctl", "bootstrap", domain, platform::path_utf8(plist)});
    if (loaded.exit_status != 0) throw std::runtime_error(std::string(kBootstrapFailed));
  } catch (...) {
    // The earlier file was already overwritten, so after a failure no registration is left,
    // neither the old nor the new.
    remove_quietly(plist);
    throw;
  }
}

}  // namespace zf::system
