// Telegram's flood wait, per bot. After an answer 429 that names how long to
// wait, Telegram lengthens the wait for every call that comes before it has
// passed, whichever process makes it: the monitor's delivery workers and its
// retry, and the dashboard's bot routes, all call the same bot. So the end of
// the wait is kept in memory for this process's threads and in the setting
// `bot_flood_wait_until:` + the bot's id for the other processes, and every
// Bot API call asks here first. Times are seconds since the epoch; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zf::alerts {

// The longest wait honoured. A stored end further ahead than this (a clock
// set back, a wrong answer) is ignored rather than obeyed for ever.
inline constexpr double kLongestWait = 86400;

// The bot a token belongs to: its numeric id (the part before ":"), or, for
// a token of another shape, a digest of it. Never the token itself.
std::string bot_of(std::string_view token);

// Seconds before a call with `token` may go out at `now`; 0 when it may go
// now. A store that cannot be read leaves only this process's own waits.
double wait_left(std::string_view token, double now);

// Telegram asked at `now` for `seconds` without calls with `token`. A wait is
// only ever lengthened; a store that cannot be written keeps it in this
// process only.
void hold(std::string_view token, double now, double seconds);

// The wait a Retry-After header asks for: whole seconds, or an HTTP date
// taken against `now`; absent when it names no wait ahead.
std::optional<double> header_wait(std::string_view value, double now);
// The wait a Bot API answer asks for in `parameters.retry_after`.
std::optional<double> answer_wait(const nlohmann::json& answer);

}  // namespace zf::alerts
