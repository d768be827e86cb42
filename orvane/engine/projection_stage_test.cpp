/*
 * Checks the projection against a reference implementation on the host and the depth sort against
 * std::sort with the same comparison. Each test builds a harness, changes its settings, begins a
 * step, runs one stage and reads the records back. The sort tests skip the projection and place
 * handmade records in the buffer, so that ties, NaN depths and exact counts are under their
 * control. The sort limit is a process-wide switch read once, which is why it is set through
 * scoped objects or in a child process.
 */
#include "orvane/engine/projection_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "orvane/engine/reference/reference.h"
#include "orvane/engine/projection_test_support.h"
#include "orvane/engine/switches.h"

namespace orvane {
namespace {

using testing::ScopedSwitch;
using testing::StageHarness;

reference::Model toReference(const SplatData& s) {
  reference::Model m;
  m.transforms.assign(s.transforms.begin(), s.transforms.end());
  m.sh.assign(s.sh.begin(), s.sh.end());
  m.opacity.assign(s.opacity.begin(), s.opacity.end());
  m.shDegree = s.shDegree;
  return m;
}

void expectClose(double gpu, double ref, double scale, const char* what, std::uint32_t index) {
  EXPECT_LE(std::fabs(gpu - ref), 2e-5 * std::max(std::fabs(ref), scale))
      << what << " of splat " << index << ": " << gpu << " vs " << ref;
}

// Covers stored and evaluated SH degrees that differ in both directions, the mip mode and a
// rotated camera. Records are matched by splat index, since the projection promises no order.
TEST(Projection, MatchesTheReference) {
  struct Case {
    const char* label;
    std::uint32_t storedDegree, evalDegree;
    bool mip;
    float cameraRotation[4];
  };
  const Case cases[] = {
      {"degree 3", 3, 3, false, {1, 0, 0, 0}},
      {"stored degree 1, evaluated 3", 1, 3, false, {1, 0, 0, 0}},
      {"evaluated 2 of 3, mip", 3, 2, true, {1, 0, 0, 0}},
      {"turned camera", 3, 3, false, {0.98f, 0.1f, -0.15f, 0.05f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StageHarness h(64, 48);
    h.splats = testing::randomModel(300, c.storedDegree, 7);
    // Splats no projection may keep: a NaN position, an infinite one, an infinite log-scale.
    h.splats.transforms[0] = NAN;
    // A splat takes ten floats: position at 0-2, rotation at 3-6, log-scale at 7-9. This is the z
    // of splat 1, and the next line hits the first log-scale of splat 2.
    h.splats.transforms[10 + 2] = INFINITY;
    h.splats.transforms[20 + 7] = INFINITY;
    h.model.shDegree = c.evalDegree;
    h.train.renderMode = c.mip ? RenderMode::mip : RenderMode::defaultMode;
    std::copy(c.cameraRotation, c.cameraRotation + 4, h.camera.rotation);
    h.camera.position = {0.05f, -0.1f, 0.2f};
    // The splats, camera and settings have to be final by now, because begin() derives the
    // uniforms from them.
    prepareTrainingState(testing::binningEngine().impl(), h.splats);
    TrainStepContext& step = h.begin();
    const std::uint32_t visible = runProjection(step);

    const reference::View view = reference::viewFromUniforms(step.uniforms);
    const auto expected = reference::projectAll(toReference(h.splats), view);
    std::map<std::uint32_t, const reference::Projected*> wanted;
    for (const auto& p : expected)
      if (p.visible) wanted[p.index] = &p;
    // Keeps the comparison from passing on a nearly empty view.
    ASSERT_GT(wanted.size(), 50u);
    EXPECT_EQ(visible, wanted.size());
    EXPECT_EQ(wanted.count(0) + wanted.count(1) + wanted.count(2), 0u);

    std::map<std::uint32_t, int> seen;
    for (const ProjectedSplatGpu& g : h.readRecords(visible)) {
      ++seen[g.index];
      ASSERT_TRUE(wanted.count(g.index)) << "splat " << g.index << " should be out of view";
      const reference::Projected& r = *wanted[g.index];
      EXPECT_EQ(g.visible, 1u);
      EXPECT_TRUE(std::isfinite(g.depth));
      for (int i = 0; i < 2; ++i) expectClose(g.centre[i], r.centre[i], 64, "centre", g.index);
      // The middle conic term can be close to zero while the outer two are large, so its error is
      // measured against the larger of those.
      const double conicScale = std::max(std::fabs(r.conic[0]), std::fabs(r.conic[2]));
      for (int i = 0; i < 3; ++i) expectClose(g.conic[i], r.conic[i], conicScale, "conic", g.index);
      expectClose(g.opacity, r.opacity, 1, "opacity", g.index);
      for (int i = 0; i < 3; ++i) expectClose(g.color[i], r.color[i], 1, "colour", g.index);
      expectClose(g.depth, r.depth, 1, "depth", g.index);
      const double extentScale = std::max(r.extent[0], r.extent[1]) + 1;
      for (int i = 0; i < 2; ++i) expectClose(g.extent[i], r.extent[i], extentScale, "extent", g.index);
    }
    // Together with the equal counts and the membership check above, no duplicates means that the
    // two sets of visible splats are identical.
    for (const auto& [index, count] : seen) EXPECT_EQ(count, 1) << "splat " << index;
  }
}

ProjectedSplatGpu recordAt(float depth, std::uint32_t index) {
  ProjectedSplatGpu r{};
  r.depth = depth;
  r.index = index;
  r.visible = 1;
  r.centre[0] = float(index);  // a payload that must travel with its key
  return r;
}

// Records with many equal depths, in a shuffled order.
std::vector<ProjectedSplatGpu> shuffledRecords(std::uint32_t count, std::uint32_t seed, bool withNan) {
  // Seeding with a fixed number makes the records and their shuffle repeatable within a given
  // standard library.
  std::mt19937 rng(seed);
  std::vector<ProjectedSplatGpu> records;
  for (std::uint32_t i = 0; i < count; ++i)
    records.push_back(recordAt(float(rng() % 97) * 0.25f, i));
  // Two NaN depths, so that their order by index is tested as well. The count must exceed 3 for
  // positions 1 and count - 2 to differ: with 3 records both would be 1.
  if (withNan && count > 3) records[1].depth = records[count - 2].depth = NAN;
  std::shuffle(records.begin(), records.end(), rng);
  return records;
}

// Indices are unique within a test's records, so equal index lists mean the same order, and NaN
// depths need no comparison.
std::vector<std::uint32_t> indices(const std::vector<ProjectedSplatGpu>& records) {
  std::vector<std::uint32_t> out;
  for (const auto& r : records) out.push_back(r.index);
  return out;
}

// The counts cover a sort without any pass (1), a single pass (2), padding from 1000 to 1024, a
// full power of two at the limit, and the first count beyond it. The recorded sort count is the
// padded one on the GPU and the plain one on the host.
TEST(DepthSort, BitonicAndHostGiveTheHostOrder) {
  struct Case {
    std::uint32_t visible;
    const char* mode;
    bool withNan;
  };
  // 65536 is a GPU device's default limit; one more goes to the host.
  const Case cases[] = {{1, "gpu_bitonic", false},    {2, "gpu_bitonic", false},
                        {1000, "gpu_bitonic", true},  {1000, "gpu_bitonic", false},
                        {65536, "gpu_bitonic", false}, {65537, "cpu_readback_sort", true}};
  ScopedSwitch limit("ORVANE_PROJECTED_SORT_GPU_LIMIT", "65536");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visible);
    StageHarness h(64, 48);
    h.splats = testing::randomModel(c.visible, 0, 1);
    h.begin();
    std::vector<ProjectedSplatGpu> records = shuffledRecords(c.visible, c.visible, c.withNan);
    h.setRecords(records);
    sortProjected(*h.step);
    EXPECT_EQ(h.profiler.record().projectedSortMode, c.mode);
    EXPECT_EQ(h.profiler.record().projectedSortCount,
              std::string(c.mode) == "gpu_bitonic" ? nextPowerOfTwo(c.visible) : c.visible);
    std::sort(records.begin(), records.end(), projectedDepthLess);
    const auto sorted = h.readRecords(c.visible);
    EXPECT_EQ(indices(sorted), indices(records));
    // Shows that whole records were moved, not only their keys.
    for (const auto& r : sorted) EXPECT_EQ(r.centre[0], float(r.index));
  }
}

// Without the variable the device decides: the bitonic network on a GPU, the host sort on a CPU device.
TEST(DepthSort, WithoutTheSwitchTheDeviceChoosesTheSort) {
  ScopedSwitch limit("ORVANE_PROJECTED_SORT_GPU_LIMIT", nullptr);
  StageHarness h(64, 48);
  h.splats = testing::randomModel(1000, 0, 1);
  h.begin();
  std::vector<ProjectedSplatGpu> records = shuffledRecords(1000, 1000, true);
  h.setRecords(records);
  sortProjected(*h.step);
  // The expected mode follows the device at hand, so the test holds on both kinds; the resulting
  // order must be the same either way.
  const bool cpu = h.step->engine.deviceType() == compute::DeviceType::cpu;
  EXPECT_EQ(h.profiler.record().projectedSortMode, cpu ? "cpu_readback_sort" : "gpu_bitonic");
  std::sort(records.begin(), records.end(), projectedDepthLess);
  EXPECT_EQ(indices(h.readRecords(1000)), indices(records));
}

TEST(DepthSort, EqualDepthsByIndexAndNanLast) {
  std::vector<ProjectedSplatGpu> records = {recordAt(2, 5), recordAt(NAN, 0), recordAt(1, 9),
                                            recordAt(2, 3), recordAt(NAN, 4), recordAt(1, 2)};
  std::sort(records.begin(), records.end(), projectedDepthLess);
  // Depth 1 gives 2, 9; depth 2 gives 3, 5; the NaN records 0 and 4 close the list by index.
  EXPECT_EQ(indices(records), (std::vector<std::uint32_t>{2, 9, 3, 5, 0, 4}));
}

TEST(DepthSort, TheLimitSwitchChoosesTheHost) {
  ScopedSwitch limit("ORVANE_PROJECTED_SORT_GPU_LIMIT", "4");
  // The limit is inclusive: 4 records still go to the GPU, 5 go to the host.
  for (std::uint32_t visible : {4u, 5u}) {
    StageHarness h(64, 48);
    h.splats = testing::randomModel(visible, 0, 1);
    h.begin();
    h.setRecords(shuffledRecords(visible, 3, false));
    sortProjected(*h.step);
    EXPECT_EQ(h.profiler.record().projectedSortMode, visible == 4 ? "gpu_bitonic" : "cpu_readback_sort");
  }
}

// The limit is read once per process: a later change of the variable is not seen. A process of its
// own, so the value read here leaks into no other test.
TEST(DepthSortDeathTest, TheLimitIsReadOnce) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Five records exceed the limit of 4, so the first sort runs on the host. The variable then
  // becomes 100 with no reset in between; a fresh read would send five records to the GPU, so a
  // second host sort proves that the first value was kept. The child exits with 0 only if both
  // sorts ran on the host.
  EXPECT_EXIT(
      {
        replaceEngineSwitchForTesting("ORVANE_PROJECTED_SORT_GPU_LIMIT", SwitchText("4"));
        resetEngineSwitchesForTesting();
        auto modeFor = [](std::uint32_t visible) {
          StageHarness h(64, 48);
          h.splats = testing::randomModel(visible, 0, 1);
          h.begin();
          h.setRecords(shuffledRecords(visible, 3, false));
          sortProjected(*h.step);
          return h.profiler.record().projectedSortMode;
        };
        const bool first = modeFor(5) == "cpu_readback_sort";
        replaceEngineSwitchForTesting("ORVANE_PROJECTED_SORT_GPU_LIMIT", SwitchText("100"));
        const bool second = modeFor(5) == "cpu_readback_sort";
        std::exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
