#include "platform/compute/buffer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/compute/error.h"
#include "platform/compute/kernel.h"
#include "platform/compute/launch.h"
#include "platform/compute/test_support.h"
#include "platform/compute/transfer.h"

namespace compute {
namespace {

using compute::testing::context;
using compute::testing::ScopedBufferFill;

std::vector<std::uint8_t> readAll(Buffer const& buffer) {
  std::vector<std::uint8_t> bytes(buffer.size());
  readBuffer(context(), buffer, bytes);
  return bytes;
}

std::vector<std::uint32_t> readWords(Buffer const& buffer) {
  std::vector<std::uint32_t> words(buffer.size() / 4);
  readBuffer(context(), buffer, words);
  return words;
}

// The test executable links platform_compute_nan_fill, which switches poisoning on at start-up.
TEST(NewBufferFill, TestBuildsStartWithTheNanPattern) {
  EXPECT_EQ(newBufferFill(), BufferFill::nanPattern);
}

TEST(NewBufferFill, ZeroFillGivesZeroBytes) {
  ScopedBufferFill const zero(BufferFill::zero);
  Buffer const buffer(context(), 1003);
  EXPECT_EQ(buffer.size(), 1003u);
  EXPECT_EQ(readAll(buffer), std::vector<std::uint8_t>(1003, 0));
}

TEST(NewBufferFill, NanPatternFillsWholeWordsAndMarksTheTail) {
  ScopedBufferFill const nan(BufferFill::nanPattern);
  Buffer const buffer(context(), 10);
  std::vector<std::uint8_t> const bytes = readAll(buffer);
  std::uint32_t words[2];
  std::memcpy(words, bytes.data(), 8);
  EXPECT_EQ(words[0], nanPatternWord);
  EXPECT_EQ(words[1], nanPatternWord);
  EXPECT_EQ(bytes[8], 0xFF);
  EXPECT_EQ(bytes[9], 0xFF);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(nanPatternWord)));
}

// What the switch is for: a kernel that reads memory nobody cleared sees NaN in a test build and
// zeros in a program.
TEST(NewBufferFill, KernelReadingUnclearedMemorySeesTheFill) {
  constexpr std::uint32_t n = 100;
  Kernel addOne(compute::testing::program(), "add_one");
  for (BufferFill const fill : {BufferFill::nanPattern, BufferFill::zero}) {
    ScopedBufferFill const scoped(fill);
    Buffer const neverWritten(context(), n * 4);
    Buffer out(context(), n * 4);
    addOne.setBuffer(0, neverWritten);
    addOne.setBuffer(1, out);
    addOne.setValue(2, n);
    launchItems(context(), addOne, n, 32);
    std::vector<float> result(n);
    readBuffer(context(), out, result);
    for (float const value : result) {
      if (fill == BufferFill::nanPattern) {
        ASSERT_TRUE(std::isnan(value));
      } else {
        ASSERT_EQ(value, 1.0f);
      }
    }
  }
}

TEST(Buffer, EmptyBufferIsRefusedWithTheOpenClError) {
  try {
    Buffer const buffer(context(), 0);
    FAIL() << "a 0-byte buffer was made";
  } catch (ComputeError const& error) {
    EXPECT_EQ(error.code(), CL_INVALID_BUFFER_SIZE);
    EXPECT_STREQ(error.what(), "Failed to create a buffer of 0 bytes: CL_INVALID_BUFFER_SIZE (-61)");
  }
}

TEST(Buffer, MoveLeavesTheSourceEmpty) {
  Buffer first(context(), 8);
  Buffer second = std::move(first);
  EXPECT_EQ(second.size(), 8u);
  EXPECT_EQ(first.size(), 0u);  // NOLINT(bugprone-use-after-move): the state is defined
  EXPECT_EQ(first.clMem(), nullptr);
}

TEST(Transfer, WritesAndReadsAtOffsets) {
  Buffer buffer(context(), 16);
  fillBytes(context(), buffer, 0);
  std::uint8_t const data[] = {1, 2, 3, 4, 5};
  writeBytes(context(), buffer, data, 5, 6);
  std::vector<std::uint8_t> expected(16, 0);
  std::copy(std::begin(data), std::end(data), expected.begin() + 6);
  EXPECT_EQ(readAll(buffer), expected);

  std::uint8_t part[3] = {};
  readBytes(context(), buffer, part, 3, 7);
  EXPECT_EQ(part[0], 2);
  EXPECT_EQ(part[2], 4);
}

TEST(Transfer, FillsCoverExactlyTheirRange) {
  Buffer buffer(context(), 32);
  fillU32(context(), buffer, 0);
  fillU32(context(), buffer, 0xDEADBEEFu, 8, 8);
  fillFloat(context(), buffer, -2.5f, 20);  // to the end
  fillBytes(context(), buffer, 0xAB, 1, 2);
  std::vector<std::uint32_t> const words = readWords(buffer);
  std::uint32_t const floatBits = std::bit_cast<std::uint32_t>(-2.5f);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0x00ABAB00u, 0, 0xDEADBEEFu, 0xDEADBEEFu, 0,
                                                floatBits, floatBits, floatBits}));
}

TEST(Transfer, CopiesBetweenBuffersAtOffsets) {
  Buffer source(context(), 16);
  std::vector<std::uint32_t> values(4);
  std::iota(values.begin(), values.end(), 10u);
  writeBuffer(context(), source, values);
  Buffer destination(context(), 16);
  fillU32(context(), destination, 0);
  copyBytes(context(), source, destination, 8, 4, 8);
  EXPECT_EQ(readWords(destination), (std::vector<std::uint32_t>{0, 0, 11, 12}));
}

TEST(Transfer, ZeroByteTransfersDoNothing) {
  Buffer buffer(context(), 8);
  fillU32(context(), buffer, 5);
  writeBytes(context(), buffer, nullptr, 0, 8);
  readBytes(context(), buffer, nullptr, 0, 8);
  fillU32(context(), buffer, 7, 8);  // from the end to the end
  copyBytes(context(), buffer, buffer, 0);
  EXPECT_EQ(readWords(buffer), (std::vector<std::uint32_t>{5, 5}));
}

TEST(Transfer, OutOfRangeAccessFailsWithTheOpenClError) {
  Buffer buffer(context(), 8);
  std::uint8_t bytes[16] = {};
  EXPECT_THROW(writeBytes(context(), buffer, bytes, 16), ComputeError);
  EXPECT_THROW(readBytes(context(), buffer, bytes, 4, 6), ComputeError);
  EXPECT_THROW(fillU32(context(), buffer, 1, 12), ComputeError);
  EXPECT_THROW(fillU32(context(), buffer, 1, 0, 6), ComputeError);  // not whole words
  try {
    fillBytes(context(), buffer, 1, 4, 8);
    FAIL() << "the fill past the end succeeded";
  } catch (ComputeError const& error) {
    EXPECT_STREQ(error.what(), "Failed to fill 8 bytes at offset 4: CL_INVALID_VALUE (-30)");
  }
}

}  // namespace
}  // namespace compute
