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

TEST(DeviceChoice, ReportsItsMemoryLimits) {
  std::optional<Device> const device = chooseDevice();
  ASSERT_TRUE(device.has_value());
  std::optional<DeviceMemoryLimits> const limits = deviceMemoryLimits(device->id);
  ASSERT_TRUE(limits.has_value());
  EXPECT_GT(limits->maxAllocationBytes, 0u);
  EXPECT_LE(limits->maxAllocationBytes, limits->globalBytes);
}

TEST(DeviceChoice, ItemsAreCappedByTheLargestBufferAndTheWholeMemory) {
  DeviceMemoryLimits const limits{1000, 400};
  EXPECT_EQ(maxItemsForDevice(100, limits, {4}), 100);           // fits
  EXPECT_EQ(maxItemsForDevice(1000, limits, {4}), 100);          // one allocation: 400 / 4
  EXPECT_EQ(maxItemsForDevice(1000, limits, {2, 2, 2}), 166);    // all memory: 1000 / 6
  EXPECT_EQ(maxItemsForDevice(1000, limits, {8, 1}, 16), 48);    // (400 - 16) / 8
  EXPECT_EQ(maxItemsForDevice(1000, limits, {0}, 500), 0);       // the fixed part alone is too large
  EXPECT_EQ(maxItemsForDevice(1000, limits, {1, 1, 1}, 350), 0); // three fixed parts exceed the memory
  EXPECT_EQ(maxItemsForDevice(0, limits, {4}), 0);
  EXPECT_EQ(maxItemsForDevice(-3, limits, {4}), 0);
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
