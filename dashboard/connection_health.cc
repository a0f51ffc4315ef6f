#include "dashboard/connection_health.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zf::dashboard {

namespace {

std::optional<double> read_seconds(std::string_view raw) {
  auto begin = raw.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = raw.find_last_not_of(" \t\r\n\f\v");
  std::string text(raw.substr(begin, end - begin + 1));
  // Hex floats are no decimal number.
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* stop = nullptr;
  double value = std::strtod(text.c_str(), &stop);
  if (stop != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool connection_is_fresh(std::optional<std::string_view> raw, std::optional<double> now) {
  if (!raw) return false;
  auto heartbeat = read_seconds(*raw);
  if (!heartbeat) return false;
  double current = now ? *now
                       : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double age = current - *heartbeat;
  return age >= 0 && age <= 35;
}

}  // namespace zf::dashboard
