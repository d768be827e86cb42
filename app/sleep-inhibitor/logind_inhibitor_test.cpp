#include <cstdlib>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "app/sleep-inhibitor/logind_inhibitor.h"

namespace nimbrel::sleep {
namespace {

// Without a reachable system bus (as in containers and CI) nothing is held and nothing fails.
TEST(LogindInhibitor, WithoutASystemBusNothingIsHeld) {
  auto inhibitor = systemSleepInhibitor();
  ASSERT_TRUE(inhibitor);
  EXPECT_EQ(inhibitor("Nimbrel Studio is running a workspace task."), nullptr);
  EXPECT_EQ(holdLogindInhibitor("Nimbrel Studio is running a workspace task."), nullptr);
}

}  // namespace
}  // namespace nimbrel::sleep

int main(int argc, char** argv) {
  // A bus address that cannot exist, so the test never depends on the machine's logind.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus", 1);
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
