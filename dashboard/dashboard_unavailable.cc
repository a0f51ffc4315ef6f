// Stands in for the dashboard role until it is built.
#include <cstdio>

#include "dashboard/dashboard.h"

namespace zf::dashboard {

int run_dashboard() {
  std::fputs("O papel --dashboard ainda não está disponível nesta versão.\n", stderr);
  return 1;
}

}  // namespace zf::dashboard
