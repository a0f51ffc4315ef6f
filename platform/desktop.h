// Desktop facilities that Windows offers to the process itself; the other
// systems reach theirs through programs (afplay, open), so here they answer
// false and do nothing.
#pragma once

#include <string>
#include <string_view>

namespace zf::platform {

// Starts the system's information sound and returns without waiting for
// it to end: true when the system took it, false when it refused or there
// is none to play from here.
bool play_information_sound();

// Whether a program is registered to open links of `scheme` ("tg").
bool url_scheme_registered(std::string_view scheme);

// Shows `text` in a message box titled `title` and returns once the user
// closed it; false when there is no such box here.
bool show_message_box(const std::string& title, const std::string& text);

// Hands `target` (a link) to the shell's "open"; false when the shell
// refused it or there is no such shell.
bool shell_open(const std::string& target);

}  // namespace zf::platform
