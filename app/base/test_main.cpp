// The main of app test programs without a main of their own: HOME, the XDG folders and the locale
// set for the whole program (isolateUserFolders), and the OpenCL driver set up (it sets variables
// of its own when it first lists its devices), all before any thread starts; a test never changes
// the environment itself.
#include <gtest/gtest.h>

#include "app/base/test_support.h"
#include "platform/compute/device.h"

int main(int argc, char** argv) {
  const nimbrel::base::testing::TemporaryFolder home;
  nimbrel::base::testing::isolateUserFolders(home.path());
  static_cast<void>(compute::chooseDevice());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
