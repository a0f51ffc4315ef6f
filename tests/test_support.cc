// The tests' vocabulary that needs no system call of its own; running
// programs is per system (test_support_posix.cc, test_support_win.cc).
#include "tests/test_support.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zf::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = platform::utf8_path(ZELOR_TEST_TMP);
  fs::create_directories(base);
  // A random name made by whoever creates it first: process ids are reused,
  // and a directory left by a process that still had a thread writing into
  // it must not collide with a new one.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "t%08llx", static_cast<unsigned long long>(random() & 0xffffffffULL));
    if (fs::create_directory(base / name)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("no fresh directory under " + platform::path_utf8(base));
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// With its drive on Windows: Wine starts a command line that begins with a
// Unix path ("/work/...") as a Unix program, not as the Windows one.
std::string binary_path() { return platform::path_utf8(fs::absolute(platform::utf8_path(ZELOR_BINARY))); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace zf::testing
