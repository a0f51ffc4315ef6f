// A check asks the release's feed with the platform, architecture and
// current version, reads the manifest as the release server writes it
// (Python's truth for its members) and stores the result and the time of
// the check together, so the page and the daily tick see one state. The
// daily tick asks only when the user wants notices or automatic installs and
// a day has passed since the stored check; an automatic install marks the
// version first, so a release is started automatically at most once.
#include "system/update_service.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "platform/json_text.h"
#include "platform/release.h"
#include "platform/system_info.h"
#include "platform/text.h"
#include "platform/thread_name.h"
#include "storage/update_store.h"
#include "storage/storage.h"
#include "system/update_http.h"
#include "system/update_installer.h"

namespace zf::system {
namespace {

using json = nlohmann::json;
using platform::truthy;

constexpr std::string_view kUpToDate = "Seu Zelor Fenwa está atualizado.";
constexpr std::string_view kCheckFailed =
    "Não foi possível verificar agora. O monitor continua funcionando normalmente.";
constexpr std::string_view kNotChecked = "Clique para verificar se existe uma versão nova.";

// A string is taken without the quotes that dump() would add, and booleans are spelled as Python's
// str() does; a number such as 2.5 becomes "2.5".
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Six decimals keep microseconds, and number_or_zero reads the text back: 1700000000.5 is stored
// as "1700000000.500000".
std::string epoch_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  return text;
}

// Python-like float(): surrounding blanks allowed; anything else is 0.
double number_or_zero(std::string_view text) {
  std::string trimmed = platform::trim(text);
  if (trimmed.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" would pass as 12 unless the
  // whole text had to be consumed. The 0 returned instead makes the daily tick treat the check as
  // due.
  if (end != trimmed.c_str() + trimmed.size()) return 0;
  return value;
}

// Carries no channel, which cached_status reads as "stable".
UpdateResult error_result(const std::string& current_version, const std::string& checked_at) {
  UpdateResult result;
  result["state"] = "error";
  result["current_version"] = current_version;
  result["message"] = kCheckFailed;
  result["checked_at"] = checked_at;
  return result;
}

UpdateResult not_checked_result(const std::string& current_version) {
  UpdateResult result;
  result["state"] = "not_checked";
  result["current_version"] = current_version;
  result["message"] = kNotChecked;
  result["checked_at"] = "";
  return result;
}

std::chrono::system_clock::time_point time_of(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// `now`: the daily tick's time, which stands for the whole check; without
// it, the clock is read before the request and again once it is stored.
UpdateResult check_at(const std::string& current_version, const Updater& updater, std::optional<double> now) {
  std::string query = platform::form_encode(
      {{"platform", operating_system()}, {"arch", platform::machine_architecture()}, {"current", current_version}});
  auto clock = [&] {
    if (!updater.env) throw std::logic_error("an update check without a clock");
    return updater.env->wall_now();
  };
  std::string checked_at = platform::iso_utc(now ? time_of(*now) : clock());
  system::Request request{
      .url = updater.feed_url + "?" + query,
      .ca_bundle = updater.ca_bundle,
      .headers = {"Accept: application/json", "Cache-Control: no-cache",
                  "User-Agent: ZelorFenwa/" + current_version + " (Updater)"},
      .timeout_seconds = 8,
  };
  UpdateResult result;
  try {
    result = result_from_manifest(system::get_text(request), current_version, updater.channel, checked_at);
  } catch (const system::RequestFailed&) {
    result = error_result(current_version, checked_at);
  }
  storage::store_update_result(platform::dump(result, {.spaced = true}),
                               epoch_text(now ? *now : platform::epoch_seconds(clock())));
  return result;
}

void automatic_tick_at(const std::string& current_version, const Updater& updater, std::optional<double> now) {
  UpdatePreferences preferences = update_preferences();
  if (!preferences.notify && !preferences.automatic) return;
  UpdateResult result = check_at(current_version, updater, now);
  // The preferences are read a second time because the request may take seconds, and the user may
  // have switched automatic installs off meanwhile.
  if (result.value("state", "") != "available" || !update_preferences().automatic) return;
  // Tested before the version is marked: a release still without its address or digest does not
  // use up its one automatic attempt.
  if (!result.value("automatic_install_ready", false)) return;
  std::string latest = result.value("latest_version", "");
  if (storage::auto_attempted_version() == latest) return;
  // Marked first, so a release is started automatically once whatever happens.
  storage::set_auto_attempted_version(latest);
  std::string message;
  try {
    // Runs on the calling thread. The text returned and the text of an UpdateError are stored
    // alike as the install message; any other exception goes to the caller, with the version
    // already marked.
    message = updater.install(result);
  } catch (const UpdateError& error) {
    message = error.what();
  }
  storage::set_install_message(message);
}

}  // namespace

// Lets callers read a member without knowing its type: missing or null gives empty text, a string
// its content, anything else its JSON form.
std::string result_text(const UpdateResult& result, const char* name) {
  auto it = result.find(name);
  if (it == result.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

const Updater& production_updater() {
  static const Updater updater{
      .channel = platform::update_channel(),
      .feed_url = platform::update_url(),
      .ca_bundle = system::shipped_ca_bundle(),
      .install = [](const UpdateResult& result) { return system::install_update(result); },
      .env = &platform::Env::real(),
  };
  return updater;
}

std::string operating_system(platform::System system) {
  switch (system) {
    case platform::System::kMacos:
      return "macos";
    case platform::System::kWindows:
      return "windows";
    case platform::System::kLinux:
      break;
  }
  return "linux";
}

std::string operating_system() { return operating_system(platform::current_system()); }

// Turns "v2.5.22" into {2, 5, 22}. One unreadable piece makes the whole answer {0}, so "2.5.beta",
// "2." and empty text all rank below any version that starts with a positive number.
std::vector<long long> version_parts(std::string_view value) {
  std::string trimmed = platform::trim(value);
  std::string_view text = trimmed;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<long long> parts;
  while (true) {
    auto dot = text.find('.');
    // After the last dot `dot` is npos, and substr then takes all that is left.
    std::string piece_text = platform::trim(text.substr(0, dot));
    std::string_view piece = piece_text;
    // One sign at most: from_chars reads a '-' but never a '+'.
    if (!piece.empty() && piece.front() == '+') {
      piece.remove_prefix(1);
      // With its plus removed, "+-5" would be read as -5, so a second sign is refused here.
      if (!piece.empty() && piece.front() == '-') return {0};
    }
    long long number = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // from_chars reads 22 from "22rc" and reports success, so the end must be compared too; a
    // number too large for long long comes back as an error.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || piece.front() == '+') {
      return {0};
    }
    parts.push_back(number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  // Vectors compare number by number, so 2.10 is newer than 2.9, which a text comparison would get
  // wrong. When one is the beginning of the other the longer wins: 2.5.0 counts as newer than 2.5.
  return version_parts(candidate) > version_parts(current);
}

UpdateResult result_from_manifest(std::string_view body, const std::string& current_version,
                                  const std::string& channel, const std::string& checked_at) {
  json manifest = platform::parse<json>(body);
  // An answer that is no JSON object, such as an HTML page sent with status 200, is reported just
  // like a failed request.
  if (manifest.is_discarded() || !manifest.is_object()) return error_result(current_version, checked_at);

  // Without a version the current one stands in; it is never newer than itself, so the state
  // becomes "current".
  std::string latest = truthy(manifest, "version") ? as_text(manifest["version"]) : current_version;
  // The server's word alone is not enough: offered 2.5.21, an application at 2.5.22 stays
  // "current", so a feed that lags behind cannot cause a downgrade.
  bool available = truthy(manifest, "update_available") && is_newer(latest, current_version);

  UpdateResult result;
  result["state"] = available ? "available" : "current";
  result["current_version"] = current_version;
  result["channel"] = channel;
  result["latest_version"] = latest;
  result["message"] = available ? "A versão " + latest + " está disponível." : std::string(kUpToDate);
  result["download_url"] = truthy(manifest, "download_url") ? manifest["download_url"] : json("");
  result["sha256"] = truthy(manifest, "sha256") ? platform::ascii_lower(as_text(manifest["sha256"])) : "";
  // Says only that both members are present; their form is tested by checked_download when the
  // installation starts.
  result["automatic_install_ready"] = truthy(manifest, "download_url") && truthy(manifest, "sha256");
  result["notes"] = truthy(manifest, "notes") ? manifest["notes"] : json("");
  result["checked_at"] = checked_at;
  return result;
}

UpdateResult check_for_updates(const std::string& current_version) {
  return check_for_updates(current_version, production_updater());
}

UpdateResult check_for_updates(const std::string& current_version, const Updater& updater) {
  return check_at(current_version, updater, std::nullopt);
}

UpdateResult cached_status(const std::string& current_version) {
  return cached_status(current_version, platform::update_channel());
}

UpdateResult cached_status(const std::string& current_version, const std::string& channel) {
  UpdateResult stored = platform::parse<UpdateResult>(storage::last_update_result());
  if (stored.is_discarded() || !stored.is_object()) return not_checked_result(current_version);
  // The record may have been written before an update, so the version running now replaces the
  // stored one.
  stored["current_version"] = current_version;
  // Read as a JSON value, not as a string: value() would throw for a member of another type,
  // whereas here it merely differs from the channel and the record is dropped.
  UpdateResult stored_channel = stored.value("channel", UpdateResult("stable"));
  if (stored_channel != UpdateResult(channel)) return not_checked_result(current_version);
  if (stored.value("state", UpdateResult()) == "available") {
    UpdateResult latest = stored.value("latest_version", UpdateResult("0"));
    std::string latest_text = latest.is_string() ? latest.get<std::string>() : latest.dump();
    // After an update to 2.5.23 the record may still offer 2.5.23; it is then shown as up to date
    // without a new request. Only the returned copy changes, not the stored record.
    if (!is_newer(latest_text, current_version)) {
      stored["state"] = "current";
      stored["message"] = kUpToDate;
    }
  }
  return stored;
}

void scheduled_update_tick(const std::string& current_version, double now) {
  scheduled_update_tick(current_version, now, production_updater());
}

void scheduled_update_tick(const std::string& current_version, double now, const Updater& updater) {
  UpdatePreferences preferences = update_preferences();
  if (!preferences.notify && !preferences.automatic) return;
  double last = number_or_zero(storage::last_scheduled_check());
  // The interval counts only for a stored time that is positive and not in the future. If the
  // clock was set back, the check is due at once instead of being held off until the old time
  // comes round again.
  if (last > 0 && last <= now && now - last < UPDATE_CHECK_INTERVAL) return;
  // Stored before the request, so a check that throws also waits for the next day instead of being
  // repeated at every period of the worker.
  storage::set_last_scheduled_check(epoch_text(now));
  automatic_tick_at(current_version, updater, now);
}

void automatic_update_tick(const std::string& current_version) {
  automatic_update_tick(current_version, production_updater());
}

void automatic_update_tick(const std::string& current_version, const Updater& updater) {
  // No daily rule applies on this way in, and without a given time check_at reads the clock
  // itself.
  automatic_tick_at(current_version, updater, std::nullopt);
}

void start_update_worker(platform::Env& env, const std::string& current_version, const Updater& updater,
                         std::chrono::milliseconds period) {
  // The thread is detached and outlives this call, so it has its own copies of the version and the
  // updater; `env` is held by reference and must live as long as the process.
  std::thread([&env, current_version, updater, period] {
    platform::name_this_thread("zelor-updates");
    const platform::StopFlag never;  // the worker lasts as long as the dashboard
    do {
      try {
        // An exception leaving a thread's function would end the whole process, so none may pass
        // the catch below. The first tick runs at once, before any waiting.
        scheduled_update_tick(current_version, env.wall_seconds(), updater);
      } catch (...) {
        // The next tick tries again, subject to the daily rule.
      }
    } while (!env.wait(never, period));
  }).detach();
}

}  // namespace zf::system
