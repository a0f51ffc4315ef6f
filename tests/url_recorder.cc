// The browser of the tests on Windows, registered as the shell's handler of
// http: appends each address it is given to FILE, one a line.
//   zelor_url_recorder FILE ADDRESS...
#include <fstream>

#include "platform/path_text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(zf::platform::utf8_path(argv[1]), std::ios::binary | std::ios::app);
  for (int i = 2; i < argc; ++i) out << argv[i] << "\n";
  return out ? 0 : 1;
}
