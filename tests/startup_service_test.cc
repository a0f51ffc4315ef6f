/*
 * Checks, on systems other than Windows and macOS, that start-at-login reads as off and not
 * configured, and that switching it on or off throws the fixed message; elsewhere the test is
 * compiled out.
 */
#include "system/startup_service.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zf::system {
namespace {

#if !defined(_WIN32) && !defined(__APPLE__)
TEST(StartupService, OtherSystemsHaveNoStartAtLogin) {
  EXPECT_FALSE(startup_enabled());
  EXPECT_FALSE(startup_configuration_valid());
  for (bool enabled : {true, false}) {
    try {
      set_startup(enabled);
      ADD_FAILURE() << "set_startup(" << enabled << ") succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("A inicialização automática está disponível no Windows e no macOS.", error.what());
    }
  }
}
#endif

}  // namespace
}  // namespace zf::system
