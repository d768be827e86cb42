// Runs as its own CTest entry with OCL_ICD_VENDORS pointing at an empty folder: the ICD loader
// reads that setting once per process, so a machine without any OpenCL driver can only be shown
// to a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/compute/buffer.h"
#include "platform/compute/context.h"
#include "platform/compute/device.h"
#include "platform/compute/error.h"
#include "platform/compute/program.h"

namespace compute {
namespace {

class NoDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("OCL_ICD_VENDORS"), nullptr)
        << "run through CTest, which points OCL_ICD_VENDORS at an empty folder";
  }
};

TEST_F(NoDevice, DeviceChoiceAnswersNone) { EXPECT_FALSE(chooseDevice().has_value()); }

TEST_F(NoDevice, ContextIsUnavailableAndItsUsesFailCleanly) {
  Context const context;
  EXPECT_FALSE(context.available());
  EXPECT_FALSE(context.device().has_value());
  try {
    Buffer const buffer(context, 16);
    FAIL() << "a buffer was made without a device";
  } catch (ComputeError const& error) {
    EXPECT_EQ(error.code(), CL_DEVICE_NOT_FOUND);
    EXPECT_STREQ(error.what(), "No OpenCL device available: CL_DEVICE_NOT_FOUND (-1)");
  }
  EXPECT_THROW(Program(context, "kernel void k(global int* out) { out[0] = 1; }"), ComputeError);
  EXPECT_THROW(context.finish(), ComputeError);
}

// Programs (which do not link the test-only NaN fill) get zeroed buffers.
TEST_F(NoDevice, ProgramsGetZeroFilledBuffers) { EXPECT_EQ(newBufferFill(), BufferFill::zero); }

}  // namespace
}  // namespace compute
