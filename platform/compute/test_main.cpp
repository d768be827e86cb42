// The main of test programs that reach the OpenCL driver, also through OpenCV: the driver is set
// up here, on the main thread before any other thread starts, as the programs do first in their
// own main (PoCL sets variables of its own when it first lists its devices).
#include <gtest/gtest.h>

#include "platform/compute/device.h"

int main(int argc, char** argv) {
  static_cast<void>(compute::chooseDevice());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
