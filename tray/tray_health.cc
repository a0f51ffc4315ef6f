/*
 * Decides whether a status counts as healthy; a raw body is parsed first and then goes through the
 * same checks as a parsed one.
 */
#include "tray/tray_health.h"

#include "platform/json_text.h"

namespace zf::tray {

namespace {

bool is_true(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  // The type is tested before the value is read, so neither 1 nor "true" passes for true.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool tray_is_healthy(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  if (!is_true(status, "running") || !is_true(status, "monitor_connected")) return false;
  return !platform::truthy(status, "monitor_error");
}

bool tray_is_healthy_body(const std::optional<std::string>& body) {
  if (!body) return false;
  nlohmann::json status = platform::parse(*body);
  if (status.is_discarded()) return false;
  return tray_is_healthy(status);
}

}  // namespace zf::tray
