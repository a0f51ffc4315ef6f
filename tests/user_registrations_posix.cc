/*
 * Captures opened addresses with a shell script that stands in for xdg-open, found through the
 * PATH handed to child programs. Nothing of the user's is touched, so there is nothing to lock or
 * restore.
 */
#include "tests/user_registrations.h"

#include "platform/platform.h"
#include "tests/test_support.h"

namespace zf::testing {

namespace fs = std::filesystem;

// Empty, but the unique_ptr needs a complete type where the destructor is defined.
struct BrowserRecorder::Registration {};

BrowserRecorder::BrowserRecorder(const fs::path& dir, std::map<std::string, std::optional<std::string>>& env)
    : file_(dir / "opened.txt") {
  fs::path opener = dir / "fakebin" / "xdg-open";
  // printf repeats its format for each argument, giving one line per address.
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + file_.string() + "\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  env["PATH"] = opener.parent_path().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin");
}

BrowserRecorder::~BrowserRecorder() = default;

struct StartAtLoginRegistration::Saved {};

StartAtLoginRegistration::StartAtLoginRegistration() : saved_(std::make_unique<Saved>()) {}
StartAtLoginRegistration::~StartAtLoginRegistration() = default;
std::optional<std::string> StartAtLoginRegistration::command() const { return std::nullopt; }

}  // namespace zf::testing
