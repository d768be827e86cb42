/*
 * Runs small kernels on the shared test context and compares their output with values computed on
 * the host. The launch tests fill a buffer with a sentinel, launch, read it back, then check the
 * expected cells and the untouched guard words behind them. Other tests cover skipped and refused
 * launches. The last group checks that values, buffers and local memory set on a Kernel arrive as
 * intended, and that a failed set names the argument.
 */
#include "platform/compute/launch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/compute/error.h"
#include "platform/compute/test_support.h"
#include "platform/compute/transfer.h"

namespace compute {
namespace {

using compute::testing::context;

// packCoords cannot produce this value for coordinates below 1024, since those leave the top two
// bits clear, so an unwritten cell is never mistaken for a result.
constexpr std::uint32_t kSentinel = 0xFFFFFFFFu;

// Gives each coordinate 10 bits, so they must stay below 1024; the largest used here is 999. For
// example, (4, 5, 6) packs to 4 + 5120 + 6291456 = 6296580.
std::uint32_t packCoords(std::size_t x, std::size_t y, std::size_t z) {
  return static_cast<std::uint32_t>(x | (y << 10) | (z << 20));
}

// The launch tests call this without finish(), relying on the read to wait for the queued fill and
// kernel.
std::vector<std::uint32_t> readWords(Buffer const& buffer) {
  std::vector<std::uint32_t> words(buffer.size() / 4);
  readBuffer(context(), buffer, words);
  return words;
}

// Counts that are not multiples of the group: the surplus work-items of the last groups must
// neither write (a stray write lands in another cell or in the guard words after the grid) nor
// see a wrong count (every cell's position comes from the true counts).
TEST(LaunchItems, RoundsUpAndGuardsTheSurplusInEveryDimension) {
  struct Case {
    Extent items;
    Extent group;
  };
  // 64 by 64 is the exact fit with no surplus. The others round up: 1000 to 1024, 1 to 8, 37 x 21
  // to 40 x 24, 5 x 6 x 7 to 8 x 8 x 8, and 3 x 1 x 9 to 4 x 1 x 12.
  Case const cases[] = {
      {1000, 64},        {64, 64},           {1, 8},
      {{37, 21}, {8, 8}}, {{5, 6, 7}, {4, 4, 2}}, {{3, 1, 9}, {2, 1, 4}},
  };
  constexpr std::size_t kGuardWords = 1024;
  for (Case const& c : cases) {
    std::size_t const nx = c.items.size[0], ny = c.items.size[1], nz = c.items.size[2];
    SCOPED_TRACE(::testing::Message() << nx << " x " << ny << " x " << nz);
    Kernel kernel(compute::testing::program(), "write_coords");
    Buffer out(context(), (nx * ny * nz + kGuardWords) * 4);
    fillU32(context(), out, kSentinel);
    kernel.setBuffer(0, out);
    // These are the unrounded counts; passing the rounded grid instead would leave the kernel
    // unable to recognise surplus work-items.
    kernel.setValue(1, static_cast<std::uint32_t>(nx));
    kernel.setValue(2, static_cast<std::uint32_t>(ny));
    kernel.setValue(3, static_cast<std::uint32_t>(nz));
    launchItems(context(), kernel, c.items, c.group);
    std::vector<std::uint32_t> const words = readWords(out);
    for (std::size_t z = 0; z < nz; ++z) {
      for (std::size_t y = 0; y < ny; ++y) {
        for (std::size_t x = 0; x < nx; ++x) {
          // x varies fastest. In the 5 x 6 x 7 case the last cell is 4 + 5 * (5 + 6 * 6) = 209,
          // the end of 210 cells.
          ASSERT_EQ(words[x + nx * (y + ny * z)], packCoords(x, y, z)) << x << "," << y << "," << z;
        }
      }
    }
    for (std::size_t i = nx * ny * nz; i < words.size(); ++i) ASSERT_EQ(words[i], kSentinel) << i;
  }
}

// Exactly groups × group work-items run, each with its own group and local ids.
TEST(LaunchGroups, RunsExactlyTheGroupsAsked) {
  struct Case {
    Extent groups;
    Extent group;
  };
  // The three shapes have 48 work-items each, laid out as 48, 8 x 6 and 2 x 4 x 6, so they differ
  // in how ids are split rather than in the amount of work.
  Case const cases[] = {{3, 16}, {{2, 3}, {4, 2}}, {{2, 1, 3}, {1, 4, 2}}};
  constexpr std::size_t kGuardWords = 256;
  for (Case const& c : cases) {
    std::size_t global[3];
    // Unused dimensions are 1 in both extents, so multiplying all three is valid for every case.
    for (int d = 0; d < 3; ++d) global[d] = c.groups.size[d] * c.group.size[d];
    std::size_t const items = global[0] * global[1] * global[2];
    SCOPED_TRACE(::testing::Message() << global[0] << " x " << global[1] << " x " << global[2]);
    Kernel kernel(compute::testing::program(), "write_group_ids");
    // Each work-item has two words, group id then local id: 2 * 48 + 256 = 352 words in total.
    Buffer out(context(), (2 * items + kGuardWords) * 4);
    fillU32(context(), out, kSentinel);
    kernel.setBuffer(0, out);
    launchGroups(context(), kernel, c.groups, c.group);
    std::vector<std::uint32_t> const words = readWords(out);
    for (std::size_t z = 0; z < global[2]; ++z) {
      for (std::size_t y = 0; y < global[1]; ++y) {
        for (std::size_t x = 0; x < global[0]; ++x) {
          std::size_t const i = x + global[0] * (y + global[1] * z);
          // Division gives the group id and remainder the local id: with a group size of 4, x = 5
          // is local item 1 of group 1.
          ASSERT_EQ(words[2 * i], packCoords(x / c.group.size[0], y / c.group.size[1],
                                             z / c.group.size[2]));
          ASSERT_EQ(words[2 * i + 1], packCoords(x % c.group.size[0], y % c.group.size[1],
                                                 z % c.group.size[2]));
        }
      }
    }
    for (std::size_t i = 2 * items; i < words.size(); ++i) ASSERT_EQ(words[i], kSentinel) << i;
  }
}

// A kernel without arguments cannot be enqueued, so a launch that returns quietly enqueued nothing.
TEST(Launch, ZeroSizedLaunchesAreSkipped) {
  Kernel const unset(compute::testing::program(), "write_coords");
  // The groups in these calls are valid, because checkGroup runs before the empty test and would
  // throw otherwise.
  EXPECT_NO_THROW(launchItems(context(), unset, 0, 64));
  EXPECT_NO_THROW(launchItems(context(), unset, {16, 0}, {8, 8}));
  EXPECT_NO_THROW(launchItems(context(), unset, {3, 4, 0}, {1, 1, 1}));
  EXPECT_NO_THROW(launchGroups(context(), unset, 0, 64));
  EXPECT_NO_THROW(launchGroups(context(), unset, {0, 2, 2}, {1, 1, 1}));
  context().finish();
  // Confirms the premise of the calls above: one real work-item with the same unset kernel does
  // reach OpenCL and is refused.
  try {
    launchItems(context(), unset, 1, 1);
    FAIL() << "a kernel without arguments was enqueued";
  } catch (ComputeError const& error) {
    EXPECT_EQ(error.code(), CL_INVALID_KERNEL_ARGS);
    EXPECT_STREQ(error.what(), "Failed to launch kernel write_coords: CL_INVALID_KERNEL_ARGS (-52)");
  }
}

TEST(Launch, GroupMustMatchTheGridAndHoldWork) {
  // No arguments are set, because the checks must throw before anything is enqueued. An enqueue
  // would fail for a different reason and show another code.
  Kernel const kernel(compute::testing::program(), "write_coords");
  struct Case {
    Extent grid;
    Extent group;
    cl_int code;
  };
  // A group of {8, 1} is refused for a 1-D grid even though the extra 1 adds no work. The {0, 0}
  // case shows that an empty group is an error even when the grid is empty too.
  for (Case const& c : {Case{{8, 8}, 8, CL_INVALID_WORK_DIMENSION},
                        Case{8, {8, 1}, CL_INVALID_WORK_DIMENSION},
                        Case{8, 0, CL_INVALID_WORK_GROUP_SIZE},
                        Case{0, 0, CL_INVALID_WORK_GROUP_SIZE},
                        Case{{8, 8, 8}, {4, 0, 4}, CL_INVALID_WORK_GROUP_SIZE}}) {
    for (bool const items : {true, false}) {
      try {
        if (items) {
          launchItems(context(), kernel, c.grid, c.group);
        } else {
          launchGroups(context(), kernel, c.grid, c.group);
        }
        ADD_FAILURE() << "the launch was accepted";
      } catch (ComputeError const& error) {
        EXPECT_EQ(error.code(), c.code) << error.what();
      }
    }
  }
}

// A by-value struct reaches the kernel field by field; the arithmetic is the host's (no fused
// multiply-add on either side).
TEST(KernelArguments, ParameterBlockReachesTheKernel) {
  // Four 4-byte fields leave no padding, so the 16 bytes can match a kernel struct with the same
  // fields in the same order.
  struct AffineParams {
    std::uint32_t count;
    std::uint32_t stride;
    float scale;
    float offset;
  };
  // 77 items at stride 3 need 231 input floats, while the output has room for exactly 77.
  AffineParams const params{77, 3, 3.3f, 0.7f};
  std::vector<float> input(params.count * params.stride);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * static_cast<float>(i);
  Buffer in(context(), input.size() * 4);
  writeBuffer(context(), in, input);
  Buffer out(context(), params.count * 4);

  Kernel kernel(compute::testing::program(), "affine_strided");
  kernel.setBuffer(0, in);
  kernel.setBuffer(1, out);
  kernel.setValue(2, params);
  // The preferred multiple depends on the device, so the grid may be rounded up; with 32 it would
  // be 96, leaving 19 surplus work-items.
  launchItems(context(), kernel, params.count, kernel.preferredGroupMultiple());

  std::vector<float> result(params.count);
  readBuffer(context(), out, result);
  for (std::uint32_t i = 0; i < params.count; ++i) {
    float const product = input[i * params.stride] * params.scale;
    // The comparison is exact, so host and kernel must both round after the multiplication and
    // again after the addition.
    ASSERT_EQ(result[i], product + params.offset) << i;
  }
}

TEST(KernelArguments, ErrorsNameKernelAndArgument) {
  Kernel kernel(compute::testing::program(), "affine_strided");
  try {
    // setValue passes sizeof the value on to setBytes, which is where the "4 bytes" in the
    // expected message comes from.
    kernel.setValue(7, std::uint32_t{1});
    FAIL() << "an argument past the kernel's last was accepted";
  } catch (ComputeError const& error) {
    EXPECT_EQ(error.code(), CL_INVALID_ARG_INDEX);
    EXPECT_STREQ(error.what(),
                 "Failed to set argument 7 (4 bytes) of kernel affine_strided: "
                 "CL_INVALID_ARG_INDEX (-49)");
  }
}

TEST(KernelArguments, LocalMemoryHoldsOneGroupsWork) {
  constexpr std::size_t kGroup = 64;
  constexpr std::size_t kGroups = 5;
  std::vector<std::uint32_t> input(kGroup * kGroups);
  // Values stay below 97, so a group's sum is at most 64 * 96 = 6144 and cannot overflow.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint32_t>(i * i % 97);
  Buffer in(context(), input.size() * 4);
  writeBuffer(context(), in, input);
  Buffer out(context(), kGroups * 4);

  Kernel kernel(compute::testing::program(), "group_sums");
  kernel.setBuffer(0, in);
  kernel.setBuffer(1, out);
  // The size is per work-group, not for the whole launch: 64 words of 4 bytes make 256 bytes.
  kernel.setLocalMemory(2, kGroup * 4);
  launchGroups(context(), kernel, kGroups, kGroup);

  std::vector<std::uint32_t> sums(kGroups);
  readBuffer(context(), out, sums);
  for (std::size_t g = 0; g < kGroups; ++g) {
    std::uint32_t expected = 0;
    // Group g owns the consecutive inputs from g * 64, so group 1 sums elements 64 to 127.
    for (std::size_t i = 0; i < kGroup; ++i) expected += input[g * kGroup + i];
    EXPECT_EQ(sums[g], expected) << g;
  }
}

}  // namespace
}  // namespace compute
