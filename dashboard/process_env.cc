/*
 * Supplies the installed environment, or the real one when none is installed; use_env must precede
 * the first demo_mode call, whose answer is kept.
 */
#include "dashboard/process_env.h"

#include <atomic>

namespace zf::dashboard {

namespace {

std::atomic<platform::Env*> installed_env{nullptr};

}  // namespace

void use_env(platform::Env& env) { installed_env = &env; }

platform::Env& process_env() {
  platform::Env* env = installed_env;
  return env ? *env : platform::Env::real();
}

bool demo_mode() {
  static const bool demo = process_env().get_env("ZELOR_DEMO_MODE").value_or("") == "1";
  return demo;
}

}  // namespace zf::dashboard
