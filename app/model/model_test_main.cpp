// The model's tests run under a QCoreApplication with HOME and the XDG folders in a temporary
// folder (so nothing reads or writes the real user's settings) and a fixed locale.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QLocale>

#include "app/base/test_support.h"
#include "platform/compute/device.h"

int main(int argc, char** argv) {
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  // The OpenCL driver sets variables of its own when it first lists its devices: here, before any
  // thread, as the app does.
  static_cast<void>(compute::chooseDevice());

  QCoreApplication application(argc, argv);
  QLocale::setDefault(QLocale::c());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
