// The sleep inhibitor's tests run with no system bus (a bus address that cannot exist, so no
// test depends on the machine's logind) and the session bus CTest gives them: their own
// (dbus-run-session) for the SessionBus suite, none for the WithoutBuses suite.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "app/base/test_support.h"

int main(int argc, char** argv) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nimbrel-test-bus", 1);
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
