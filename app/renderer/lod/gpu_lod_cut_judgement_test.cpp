// The LOD job's judgement of a GPU cut (kept, or handed to the CPU cut), the traversal's
// capacities, and the order-free print by which cuts are compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/renderer/lod/gpu_lod_cut.h"

namespace nimbrel {
namespace {

// Checks the host's decisions about a GPU cut from hand-built captures and plain numbers, so no
// device is needed. This helper gives the capture of a traversal that ended normally with the
// given count, and the tests then spoil one field at a time. The expected values lean on the
// default LodHybridSettings, so changing a default moves the boundaries tested here.
LodGpuTraverseCapture finished(std::uint32_t selected) {
  LodGpuTraverseCapture c;
  c.statusOK = true;
  c.state = {0, 0, selected, 0, 1};
  return c;
}

TEST(GpuLodCutJudgement, FailuresDoubtsAndSaturationGoToTheCpuCut) {
  LodGpuTraverseCapture untouched;
  // With a budget of 500,000, a count of 300,000 would be accepted, so each failure below can come
  // only from the one field that is changed.
  LodGpuTraverseCapture driverFailed = finished(300'000);
  driverFailed.statusOK = false;
  LodGpuTraverseCapture undone = finished(300'000);
  undone.state.done = 0;
  LodGpuTraverseCapture overflowed = finished(300'000);
  overflowed.state.overflow = 1;
  LodHybridSettings noSparse;
  noSparse.fallbackOnSparse = false;
  LodHybridSettings noSaturation;
  noSaturation.fallbackOnBudgetSaturation = false;
  LodHybridSettings strictDrop;
  strictDrop.dropRatio = 5.0f;  // clamped to 1: any drop
  // Takes away both the count and the budget share, which leaves the floor of 1 as the threshold.
  LodHybridSettings negativeRatio;
  negativeRatio.minBudgetRatio = -1.0f;
  negativeRatio.minSelectedCount = 0;
  struct Case {
    std::string name;
    LodGpuTraverseCapture capture;
    std::int64_t budget;
    std::uint32_t capacity;
    LodHybridSettings settings;
    std::int64_t lastAccepted;
    LodCutJudgement expected;
  };
  // Boundaries come in pairs, one count just short and one exactly on the limit. Each drop case
  // clears the budget threshold, so only the comparison with the last count can make it sparse:
  // 690,000 is above 450,000, and 999,999 is above 900,000. Failed rows still expect the capped
  // count. The row with capacity 30 stays far below its budget, which shows that saturation is
  // measured against the budget and not the capacity.
  const Case cases[] = {
      {"untouched capture", untouched, 500'000, 500'000, {}, 0, {LodCutVerdict::failed, 0}},
      {"driver failure", driverFailed, 500'000, 500'000, {}, 0, {LodCutVerdict::failed, 300'000}},
      {"waves ran out", undone, 500'000, 500'000, {}, 0, {LodCutVerdict::failed, 300'000}},
      {"overflow", overflowed, 500'000, 500'000, {}, 0, {LodCutVerdict::failed, 300'000}},
      {"nothing selected", finished(0), 500'000, 500'000, {}, 0, {LodCutVerdict::failed, 0}},
      {"below 250,000", finished(249'999), 500'000, 500'000, {}, 0, {LodCutVerdict::sparse, 249'999}},
      {"at the threshold", finished(250'000), 500'000, 500'000, {}, 0, {LodCutVerdict::accepted, 250'000}},
      {"below 0.45 of the budget", finished(382'499), 850'000, 850'000, {}, 0, {LodCutVerdict::sparse, 382'499}},
      {"at 0.45 of the budget", finished(382'500), 850'000, 850'000, {}, 0, {LodCutVerdict::accepted, 382'500}},
      {"a drop below 0.7 of the last", finished(690'000), 1'000'000, 1'000'000, {}, 1'000'000,
       {LodCutVerdict::sparse, 690'000}},
      {"a drop to 0.7 of the last", finished(700'000), 1'000'000, 1'000'000, {}, 1'000'000,
       {LodCutVerdict::accepted, 700'000}},
      {"any drop with the ratio clamped to 1", finished(999'999), 2'000'000, 2'000'000, strictDrop, 1'000'000,
       {LodCutVerdict::sparse, 999'999}},
      {"sparse checks off", finished(10), 500'000, 500'000, noSparse, 1'000'000, {LodCutVerdict::accepted, 10}},
      {"the budget filled", finished(500'000), 500'000, 500'000, {}, 0, {LodCutVerdict::saturated, 500'000}},
      {"more than the budget counts as the budget", finished(600'000), 500'000, 500'000, {}, 0,
       {LodCutVerdict::saturated, 500'000}},
      {"the budget filled, saturation off", finished(500'000), 500'000, 500'000, noSaturation, 0,
       {LodCutVerdict::accepted, 500'000}},
      {"the capacity caps the count", finished(40), 500'000, 30, noSparse, 0, {LodCutVerdict::accepted, 30}},
      {"a threshold of at least 1", finished(1), 2, 2, negativeRatio, 0, {LodCutVerdict::accepted, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison covers both the verdict and the count.
    EXPECT_EQ(judgeGpuLodCut(c.capture, c.budget, c.capacity, c.settings, c.lastAccepted), c.expected);
  }
}

TEST(GpuLodCutJudgement, ThresholdIsTheLargerOfTheCountAndTheBudgetShare) {
  const LodHybridSettings defaults;
  EXPECT_EQ(lodHybridThreshold(defaults, 500'000), 250'000);  // 225,000 is smaller
  // This relies on single precision: 0.45f is slightly below 0.45, and the product rounds to
  // 382,500 before it is truncated. The same product in double precision would truncate to
  // 382,499.
  EXPECT_EQ(lodHybridThreshold(defaults, 850'000), 382'500);
  EXPECT_EQ(lodHybridThreshold(defaults, 3'400'000), 1'530'000);
  LodHybridSettings none;
  none.minSelectedCount = -5;
  none.minBudgetRatio = 0;
  EXPECT_EQ(lodHybridThreshold(none, 100), 1);
}

TEST(GpuLodCutCapacities, FrontierHoldsTheTreeAndSelectionTheSmallerOfTreeAndBudget) {
  struct Case {
    std::int64_t nodes, budget;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  // The last row has more nodes than 32 bits can count: its frontier is capped at 4,294,967,295
  // while the budget alone sets the selection.
  const Case cases[] = {
      {0, 10, std::nullopt},
      {10, 0, std::nullopt},
      {100, 40, std::pair{100u, 40u}},
      {100, 500, std::pair{100u, 100u}},
      {std::int64_t{5'000'000'000}, 3'400'000, std::pair{4'294'967'295u, 3'400'000u}},
  };
  for (const Case& c : cases) {
    const auto got = lodTraversalCapacities(c.nodes, c.budget);
    // An assertion rather than an expectation, so a mismatch ends the test before either optional
    // is dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.nodes << " " << c.budget;
    if (got) {
      EXPECT_EQ(got->frontier, c.expected->first);
      EXPECT_EQ(got->selected, c.expected->second);
    }
  }
}

TEST(GpuLodCutFingerprint, SameSetsInAnyOrderMatchAndOtherSetsDoNot) {
  const std::vector<std::uint32_t> a{5, 1, 9, 300, 2};
  const std::vector<std::uint32_t> shuffled{300, 9, 2, 5, 1};
  EXPECT_EQ(lodCutFingerprint(a), lodCutFingerprint(shuffled));
  // The near misses are one index removed, one index changed, and small sets. {0} against the
  // empty set shows that index 0 counts, and {1, 0} against {2} compares sets of different sizes.
  const std::vector<std::vector<std::uint32_t>> others{{5, 1, 9, 300}, {5, 1, 9, 300, 3}, {}, {0}, {1, 0}, {2}};
  for (const auto& o : others) EXPECT_NE(lodCutFingerprint(a), lodCutFingerprint(o));
  EXPECT_NE(lodCutFingerprint(std::vector<std::uint32_t>{0}), lodCutFingerprint(std::vector<std::uint32_t>{}));
  EXPECT_NE(lodCutFingerprint(std::vector<std::uint32_t>{1, 0}), lodCutFingerprint(std::vector<std::uint32_t>{2}));
}

}  // namespace
}  // namespace nimbrel
