// The Windows desktop facilities that answer from the system itself.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop.h"

namespace zf::platform {
namespace {

// The test sound says what the system answered, and soon: the page waits
// for it.
TEST(WindowsDesktop, InformationSoundIsTakenWithoutWaitingForItsEnd) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(play_information_sound());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace zf::platform
