// The translation of a failed Bot API step into what a person reads: a
// one-line notice naming a fresh diagnostic id and the failure's category,
// and one record with the same id in the bot's error log, for support.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace zf::platform {
class Env;
}

namespace zf::alerts {

// The one-line notice for a failed step of the bot set-up, naming a fresh
// diagnostic id and the failure's category; appends one record with the same
// id to "zelor_fenwa_bot_error.log" in the data directory (a failing log is
// ignored). The record is dated by `env`'s wall clock.
std::string bot_failure_notice(platform::Env& env, std::string_view stage, const std::exception& failure);
// The same with the log in `log_dir`.
std::string bot_failure_notice(platform::Env& env, std::string_view stage, const std::exception& failure,
                               const std::filesystem::path& log_dir);

}  // namespace zf::alerts
