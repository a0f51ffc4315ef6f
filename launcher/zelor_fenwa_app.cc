#include "launcher/zelor_fenwa_app.h"

#include <cstdio>

namespace zf::launcher {

int main(int, char**) {
  std::fputs("Zelor Fenwa\n", stderr);
  return 1;
}

}  // namespace zf::launcher
