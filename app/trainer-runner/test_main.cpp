// The trainer runner's tests: the comma-decimal locale is made and the OpenCL driver set up (it
// sets variables of its own when it first lists its devices) before any thread starts.
#include <gtest/gtest.h>

#include "app/trainer-runner/comma_locale.h"
#include "platform/compute/device.h"

int main(int argc, char** argv) {
  nimbrel::trainer::testing::CommaDecimalLocale::prepareBeforeThreads();
  static_cast<void>(compute::chooseDevice());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
