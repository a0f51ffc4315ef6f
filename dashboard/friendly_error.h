// The one Portuguese sentence shown for a failed Telegram operation (or an
// HTTP exchange of the dashboard). Never the error's own text.
#pragma once

#include <exception>
#include <string>

namespace zf::dashboard {

std::string friendly_error(const std::exception& error);

}  // namespace zf::dashboard
