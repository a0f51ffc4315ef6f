// What the product registers with the user's desktop, held for a test: the
// browser it opens addresses in, and start at login. Both belong to the
// user rather than to a test's directory, so one test process at a time
// holds each, and what was there before comes back after.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zf::testing {

// Records what the programs started with `env` open, into dir/opened.txt.
// POSIX: a fake xdg-open first on PATH. Windows: the shell's handler of
// http, registered while the recorder lives.
class BrowserRecorder {
 public:
  BrowserRecorder(const std::filesystem::path& dir, std::map<std::string, std::optional<std::string>>& env);
  ~BrowserRecorder();
  BrowserRecorder(const BrowserRecorder&) = delete;
  BrowserRecorder& operator=(const BrowserRecorder&) = delete;

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Registration;
  std::filesystem::path file_;
  std::unique_ptr<Registration> registration_;
};

// Start at login, emptied for the test. Windows: the Run value.
class StartAtLoginRegistration {
 public:
  StartAtLoginRegistration();
  ~StartAtLoginRegistration();
  StartAtLoginRegistration(const StartAtLoginRegistration&) = delete;
  StartAtLoginRegistration& operator=(const StartAtLoginRegistration&) = delete;

  // The command registered now; absent when none is, and always where the
  // registration is no value of the user's (the other systems: a file
  // under HOME, which the tests set, or nothing).
  std::optional<std::string> command() const;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace zf::testing
