#include "platform/compute/context.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform/compute/buffer.h"
#include "platform/compute/error.h"

namespace compute {
namespace {

// This machine has no GPU: PoCL's CPU device is the one found.
TEST(DeviceChoice, FindsADeviceOnThisMachine) {
  std::optional<Device> const device = chooseDevice();
  ASSERT_TRUE(device.has_value());
  EXPECT_NE(device->id, nullptr);
  EXPECT_NE(device->platform, nullptr);
  EXPECT_FALSE(device->name.empty());
  // The figures the renderer sizes its budgets by.
  EXPECT_GE(device->computeUnits, 1u);
  EXPECT_GT(device->globalMemoryBytes, cl_ulong{1} << 28);
}

TEST(Context, IsAvailableOnTheChosenDevice) {
  Context const context;
  ASSERT_TRUE(context.available());
  EXPECT_EQ(context.device()->id, chooseDevice()->id);
  EXPECT_NE(context.clQueue(), nullptr);
  context.finish();
}

TEST(Context, MovedFromContextIsUnavailable) {
  Context first;
  ASSERT_TRUE(first.available());
  Context second = std::move(first);
  EXPECT_TRUE(second.available());
  EXPECT_FALSE(first.available());  // NOLINT(bugprone-use-after-move): the state is defined
  EXPECT_THROW(Buffer(first, 4), ComputeError);
  Buffer const stillWorks(second, 4);
  EXPECT_EQ(stillWorks.size(), 4u);
}

}  // namespace
}  // namespace compute
