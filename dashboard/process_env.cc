#include "dashboard/process_env.h"

#include <atomic>
#include <stdexcept>

namespace zf::dashboard {

namespace {

std::atomic<platform::Env*> installed_env{nullptr};

}  // namespace

void use_env(platform::Env& env) { installed_env = &env; }

platform::Env& process_env() {
  platform::Env* env = installed_env;
  if (!env) throw std::logic_error("the dashboard's Env is used before run_dashboard set it");
  return *env;
}

bool demo_mode() {
  static const bool demo = process_env().get_env("ZELOR_DEMO_MODE").value_or("") == "1";
  return demo;
}

}  // namespace zf::dashboard
