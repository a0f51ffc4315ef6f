// The dashboard role: the local web application on 127.0.0.1.
#pragma once

namespace zf::dashboard {

// Serves until asked to quit; returns the exit status.
int run_dashboard();

}  // namespace zf::dashboard
