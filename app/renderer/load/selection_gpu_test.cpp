// The GPU nearest-splat selection equals the CPU one.
#include <cstring>
#include <random>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/gpu_test_support.h"
#include "app/renderer/load/nearest_selection.h"
#include "platform/compute/error.h"

namespace nimbrel {
namespace {

// Runs the selection on a real device with the distance kernel; the tests change single fields of
// `gpu` to force chunking, failures or a missing pipeline.
class GpuSelectionTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    distances = library->makeKernel("distances_for_chunk");
    ASSERT_TRUE(distances);
    // Points into the fixture's optional, so `distances` must stay in place while `gpu` is used.
    gpu.psoDistances = &*distances;
    gpu.queue = queue.get();
    gpu.library = library;
  }

  std::vector<std::uint32_t> select(const std::vector<std::byte>& file, std::int64_t count,
                                    std::int64_t keep, Vec3 centre) {
    compute::Buffer buffer = upload(file);
    compute::Buffer indices = selectNearestSplats(gpu, buffer, count, keep, centre);
    // The download is sized by the smaller of the two, as no more than count records can be
    // selected.
    return download<std::uint32_t>(indices, static_cast<std::size_t>(std::min(count, keep)));
  }

  std::optional<compute::Kernel> distances;
  GpuSelection gpu;
};

std::vector<std::byte> randomRecords(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> coordinate(-6, 6);
  std::vector<std::byte> bytes(n * 32);
  for (std::size_t i = 0; i < n; ++i) {
    float p[3];
    // Half steps from -3 to 3 give 13 values per axis, at most 2,197 finite positions, so 5,000
    // records must repeat some and the tie order gets tested too.
    for (float& v : p) v = static_cast<float>(coordinate(random)) * 0.5f;
    // Records 5, 102, 199 and so on get a NaN coordinate, so both selections have to place
    // unordered distances alike.
    if (i % 97 == 5) p[1] = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(bytes.data() + 32 * i, p, sizeof p);
    for (std::size_t b = 12; b < 32; ++b) bytes[32 * i + b] = static_cast<std::byte>(random());
  }
  return bytes;
}

std::vector<std::uint32_t> cpuIndices(const std::vector<std::byte>& file, std::int64_t count,
                                      std::int64_t keep, Vec3 centre) {
  std::vector<std::uint32_t> indices;
  for (const auto& n : selectNearestSplats(file.data(), count, kSelectionCpuBatch, 32, keep, centre)) {
    indices.push_back(n.index);
  }
  return indices;
}

TEST_F(GpuSelectionTest, EqualsTheCpuSelection) {
  const auto file = randomRecords(5000, 11);
  gpu.chunk = 1200;           // several passes and merges of their best keys
  gpu.sortChunkLimit = 500;   // and the sorter's own chunking
  // Covers one record, sizes below, at and above the chunk of 1,200, all but one record, and all
  // of them.
  for (const std::int64_t keep : {1, 700, 1200, 1500, 4999, 5000}) {
    for (const Vec3 centre : {Vec3{0, 0, 0}, Vec3{1, -1, 0.5f}}) {
      EXPECT_EQ(select(file, 5000, keep, centre), cpuIndices(file, 5000, keep, centre)) << keep;
    }
  }
}

TEST_F(GpuSelectionTest, FailingPassesAreRetriedABoundedNumberOfTimes) {
  const auto file = randomRecords(100, 2);
  int failures = kSelectionPassAttempts - 1;
  gpu.beforePass = [&](std::int64_t) {
    // The hook throws while the old value is above zero, so one attempt fewer than the limit fails
    // and the last one goes through.
    if (failures-- > 0) throw compute::ComputeError(CL_OUT_OF_RESOURCES, "test");
  };
  EXPECT_EQ(select(file, 100, 10, {}), cpuIndices(file, 100, 10, {}));

  gpu.beforePass = [](std::int64_t) { throw compute::ComputeError(CL_OUT_OF_RESOURCES, "test"); };
  try {
    select(file, 100, 10, {});
    // FAIL() returns from the test rather than throwing, so the catch below can't mistake it for
    // the expected error.
    FAIL() << "a pass that never encodes ended the selection without an error";
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("SplatRenderer", 5));
  }
}

TEST_F(GpuSelectionTest, MissingPipelineIsReported) {
  gpu.psoDistances = nullptr;
  try {
    select(randomRecords(4, 1), 4, 2, {});
    FAIL();
  } catch (const PlatformError& error) {
    EXPECT_TRUE(error.is("SplatRenderer", 1));
    EXPECT_STREQ(error.what(), "Missing psoDistances");
  }
}

}  // namespace
}  // namespace nimbrel
