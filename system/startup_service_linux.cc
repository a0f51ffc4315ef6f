// Systems without a start-at-login facility: nothing is ever registered.
#include "system/startup_service.h"

#include <stdexcept>

namespace zf::system {

bool startup_enabled() { return false; }

bool startup_configuration_valid() { return false; }

void set_startup(bool) {
  throw std::runtime_error("A inicialização automática está disponível no Windows e no macOS.");
}

}  // namespace zf::system
