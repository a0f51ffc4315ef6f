// Runs one account operation in its own process, as a dashboard request
// would, and prints "ok <result>" or "error <kind> <message>".
//   zelor_auth_tool request-code | confirm-code CODE | confirm-password PW |
//                   refresh-groups | test-connection | set-setting KEY VALUE
// ZELOR_TEST_STEP_TIMEOUT_MS shortens the login step time-out;
// ZELOR_TEST_SHOW_ENV, a comma-separated list of names, adds a line
// "env NAME=value" (or "env NAME unset") for each, read after the operation.
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/platform.h"
#include "platform/process_settings.h"
#include "storage/settings_table_internal.h"
#include "storage/storage.h"
#include "telegram/telegram_auth.h"
#include "telegram/telegram_errors.h"

namespace {

void show_env() {
  // The product's seam: on Windows the C runtime's copy misses what the
  // operation set.
  auto names = zf::platform::get_env("ZELOR_TEST_SHOW_ENV");
  if (!names) return;
  std::string list = *names;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    auto value = zf::platform::get_env(name);
    std::cout << "env " << name << (value ? "=" + *value : std::string(" unset")) << "\n";
    start = end + 1;
  }
}

int report(int status) {
  show_env();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zf;
  platform::use_utf8_console_output();
  if (argc < 2) return 2;
  std::string op = argv[1];
  std::string arg = argc > 2 ? argv[2] : "";
  telegram::AuthOptions options{.env = platform::Env::real()};
  if (auto ms = platform::get_env("ZELOR_TEST_STEP_TIMEOUT_MS")) options.step_timeout = std::chrono::milliseconds(std::atoi(ms->c_str()));
  try {
    storage::init_db();
    std::string result;
    if (op == "request-code") result = telegram::request_login_code(options);
    else if (op == "confirm-code") result = telegram::confirm_login_code(arg, options);
    else if (op == "confirm-password") telegram::confirm_password(arg, options), result = "done";
    else if (op == "refresh-groups") result = std::to_string(telegram::refresh_groups(options));
    else if (op == "test-connection") result = telegram::test_connection(options);
    else if (op == "set-setting") storage::set_setting(arg, argc > 3 ? argv[3] : ""), result = "set";
    else return 2;
    std::cout << "ok " << result << "\n";
    return report(0);
  } catch (const telegram::AuthError& error) {
    std::cout << "error AuthError " << error.what() << "\n";
  } catch (const telegram::TelegramError& error) {
    std::cout << "error " << error.type_name() << " " << error.what() << "\n";
  } catch (const std::exception& error) {
    std::cout << "error Other " << error.what() << "\n";
  }
  return report(1);
}
