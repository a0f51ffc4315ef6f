// Stands in for the tray role until it is built.
#include <cstdio>

#include "tray/zelor_tray.h"

namespace zf::zelor_tray {

int main() {
  std::fputs("O papel --tray ainda não está disponível nesta versão.\n", stderr);
  return 1;
}

}  // namespace zf::zelor_tray
