// The gate keeps two ends per bot: this process's, in a map under a mutex,
// and the shared one in the settings table. A call waits for the later of
// the two. Writing the shared end is one upsert that only moves it ahead,
// so two processes that meet a 429 at once keep the longer wait. A stored end
// that lies further ahead than kLongestWait cannot come from a real answer
// (the clock was set back since), and is ignored rather than kept.
#include "alerts/bot_flood_gate.h"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/text.h"
#include "storage/settings_store.h"

namespace zf::alerts {

namespace {

std::mutex memory_mutex;
std::map<std::string, double> memory;  // bot -> end of its wait

// Seconds left until `until`, or 0 when it is past or cannot be genuine.
double left_until(double until, double now) {
  double left = until - now;
  return left > 0 && left <= kLongestWait ? left : 0;
}

std::optional<double> number(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string bot_of(std::string_view token) {
  auto colon = token.find(':');
  std::string_view id = token.substr(0, colon);
  if (colon != std::string_view::npos && !id.empty() &&
      std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return "sha256-" + platform::hex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

double wait_left(std::string_view token, double now) {
  const std::string bot = bot_of(token);
  double left = 0;
  {
    std::lock_guard lock(memory_mutex);
    auto it = memory.find(bot);
    if (it != memory.end()) left = left_until(it->second, now);
  }
  try {
    if (auto until = number(storage::bot_flood_wait_until(bot)))
      left = std::max(left, left_until(*until, now));
  } catch (const std::exception&) {
    // Another process's wait is unknown; this process's own still holds.
  }
  return left;
}

void hold(std::string_view token, double now, double seconds) {
  if (!(seconds > 0)) return;
  const std::string bot = bot_of(token);
  const double until = now + std::min(seconds, kLongestWait);
  {
    std::lock_guard lock(memory_mutex);
    auto [it, fresh] = memory.try_emplace(bot, until);
    if (!fresh && left_until(it->second, now) < until - now) it->second = until;
  }
  try {
    storage::raise_bot_flood_wait(bot, until, now + kLongestWait);
  } catch (const std::exception&) {
    // The other processes go unwarned; this one still waits.
  }
}

std::optional<double> header_wait(std::string_view value, double now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  double seconds;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    seconds = number(value).value_or(0);
  } else {
    std::time_t date = curl_getdate(std::string(value).c_str(), nullptr);
    if (date == -1) return std::nullopt;
    seconds = static_cast<double>(date) - now;
  }
  if (!(seconds > 0)) return std::nullopt;
  return seconds;
}

std::optional<double> answer_wait(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto parameters = answer.find("parameters");
  if (parameters == answer.end() || !parameters->is_object()) return std::nullopt;
  auto retry_after = parameters->find("retry_after");
  if (retry_after == parameters->end() || !retry_after->is_number()) return std::nullopt;
  double seconds = retry_after->get<double>();
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace zf::alerts
