/*
 * Turns a heartbeat's text into seconds and compares its age with a fixed window, so text that
 * does not parse in full counts as not fresh.
 */
#include "dashboard/connection_health.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "dashboard/process_env.h"
#include "platform/text.h"

namespace zf::dashboard {

namespace {

std::optional<double> read_seconds(std::string_view raw) {
  std::string text = platform::trim(raw);
  if (text.empty()) return std::nullopt;
  // Hex floats are no decimal number.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* stop = nullptr;
  double value = std::strtod(text.c_str(), &stop);
  // strtod stops at the first character it cannot use, so "12abc" is refused here; it also accepts
  // "inf" and "nan", which isfinite rejects.
  if (stop != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool connection_is_fresh(std::optional<std::string_view> raw, std::optional<double> now) {
  if (!raw) return false;
  auto heartbeat = read_seconds(*raw);
  if (!heartbeat) return false;
  double current = now ? *now : process_env().wall_seconds();
  double age = current - *heartbeat;
  // A heartbeat ahead of the clock is not fresh: at 100, 65 passes with age 35 and 101 fails with
  // age -1.
  return age >= 0 && age <= 35;
}

}  // namespace zf::dashboard
