#include "platform/desktop.h"

namespace zf::platform {

bool play_information_sound() { return false; }

bool url_scheme_registered(std::string_view) { return false; }

bool show_message_box(const std::string&, const std::string&) { return false; }

bool shell_open(const std::string&) { return false; }

}  // namespace zf::platform
