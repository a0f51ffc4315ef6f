#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace zf {
namespace {

TEST(Launcher, BinaryRuns) {
  testing::TempDir dir;
  auto result = testing::run_process({testing::binary_path()}, {.env = {{"ZELOR_DATA_DIR", dir.path().string()}}});
  EXPECT_EQ(1, result.exit_status);
}

}  // namespace
}  // namespace zf
