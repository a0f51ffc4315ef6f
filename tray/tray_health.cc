#include "tray/tray_health.h"

#include "platform/json_text.h"

namespace zf::tray_health {

namespace {

bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return true;
  }
}

bool is_true(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool tray_is_healthy(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  if (!is_true(status, "running") || !is_true(status, "monitor_connected")) return false;
  auto error = status.find("monitor_error");
  return error == status.end() || !truthy(*error);
}

bool tray_is_healthy_body(const std::optional<std::string>& body) {
  if (!body) return false;
  nlohmann::json status = json_text::parse(*body);
  if (status.is_discarded()) return false;
  return tray_is_healthy(status);
}

}  // namespace zf::tray_health
