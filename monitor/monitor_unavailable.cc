// Stands in for the monitor role until it is built.
#include <cstdio>

#include "monitor/monitor.h"

namespace zf::monitor {

int main(const std::vector<std::string>& args) {
  std::fputs("O papel --monitor ainda não está disponível nesta versão.\n", stderr);
  for (const auto& arg : args) std::fprintf(stderr, "argumento: %s\n", arg.c_str());
  return 1;
}

}  // namespace zf::monitor
