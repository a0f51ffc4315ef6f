// What the whole dashboard process shares from the Env that run_dashboard
// was given: the Env itself, for whatever spawns, waits or reads the clock
// or the environment, and the demonstration flag read from it.
#pragma once

#include "platform/env.h"

namespace zf::dashboard {

// run_dashboard sets it before anything starts (a test that serves parts of
// the dashboard in its own process sets its own); process_env() before that
// throws std::logic_error.
void use_env(platform::Env& env);
platform::Env& process_env();

// Demonstration mode: ZELOR_DEMO_MODE is exactly "1". Read once per process.
bool demo_mode();

}  // namespace zf::dashboard
