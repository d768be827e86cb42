// The trainer runner's tests: HOME, the XDG folders and the locale set for the whole program, the
// comma-decimal locale made and the OpenCL driver set up (it sets variables of its own when it
// first lists its devices), all before any thread starts.
#include <gtest/gtest.h>

#include "app/base/test_support.h"
#include "app/trainer-runner/comma_locale.h"
#include "platform/compute/device.h"

int main(int argc, char** argv) {
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  nimbrel::trainer::testing::CommaDecimalLocale::prepareBeforeThreads();
  static_cast<void>(compute::chooseDevice());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
