// The dashboard role: the local web application on 127.0.0.1.
#pragma once

#include "platform/env.h"

namespace zf::dashboard {

// Serves until asked to quit; returns the exit status.
int run_dashboard(platform::Env& env);

}  // namespace zf::dashboard
