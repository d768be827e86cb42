/*
 * Pins down the profiling output by writing it to string streams and comparing the text. Records
 * built by one helper go through a summary, which prints either when enough steps have gathered or
 * when it is destroyed. The remaining tests cover the mode-count text, the phase statistics, the
 * step timer switched on and off, and the SSIM validation line. Full-line comparisons make
 * wording, field order and decimals part of the contract, so a change of format has to be made
 * here too.
 */
#include "orvane/engine/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

using ::testing::HasSubstr;

GpuProfileIterStats record(std::uint32_t iteration, double stateMs, double projectMs) {
  GpuProfileIterStats r;
  r.iteration = iteration;
  r.width = 64, r.height = 48, r.splats = 100, r.visible = 40, r.projectedSortCount = 64;
  r.tiles = 12;
  r.projectedSortMode = "gpu_bitonic";
  r.tileMode = "direct";
  r.rasterBackwardMode = "tiled";
  r.phases = {{"state", stateMs}, {"project", projectMs}};
  return r;
}

TEST(FormatModeCounts, EmptyAndByteWiseOrder) {
  EXPECT_EQ(formatModeCounts({}), "none");
  EXPECT_EQ(formatModeCounts({{"gpu_radix_sort", 2}, {"direct", 3}, {"Zeta", 1}}),
            "Zeta=1,direct=3,gpu_radix_sort=2");
}

TEST(PhaseStats, AddAndAverage) {
  GpuPhaseStats s;
  EXPECT_EQ(s.average(), 0.0);
  s.add(2), s.add(4);
  EXPECT_EQ(s.average(), 3.0);
  EXPECT_EQ(s.min, 2.0);
  EXPECT_EQ(s.max, 4.0);
}

// A step's total is the sum of its phases: 1+2=3, 3+4=7 and 2+3=5 ms, hence an average of 5, a
// minimum of 3 and a maximum of 7. With `every` at 20, three records never reach a periodic flush,
// so the text appears only when the inner scope ends.
TEST(ProfileSummary, ThreeStepsPrintOnceAtDestructionAsFinal) {
  std::ostringstream out;
  {
    GpuProfileSummary summary(out);
    summary.add(record(1, 1.0, 2.0), 20);
    summary.add(record(2, 3.0, 4.0), 20);
    summary.add(record(3, 2.0, 3.0), 20);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(out.str(),
            "GPU profile summary final iters 1-3 samples=3 total_avg=5.000ms total_min=3.000ms "
            "total_max=7.000ms image_avg=64.000x48.000 splats_avg=100.000 visible_avg=40.000 "
            "visible_min=40.000 visible_max=40.000 projected_sort_count_avg=64.000 tiles_avg=12.000 "
            "tile_pairs_avg=0.000 emitted_tile_pairs_avg=0.000 tile_pair_capacity_avg=0.000 "
            "projected_sort_modes={gpu_bitonic=3} tile_modes={direct=3} "
            "raster_backward_modes={tiled=3}\n"
            "  phases: state_avg=2.000ms[1.000,3.000] project_avg=3.000ms[2.000,4.000]\n");
}

TEST(ProfileSummary, PeriodicFlushResetsAndRestoresStreamFormat) {
  std::ostringstream out;
  out.precision(4);
  // Declared after `out`, so it is destroyed first and its final flush still has a live stream.
  GpuProfileSummary summary(out);
  summary.add(record(1, 1, 1), 2);
  summary.add(record(2, 1, 1), 2);
  EXPECT_THAT(out.str(), HasSubstr("GPU profile summary periodic iters 1-2 samples=2"));
  EXPECT_EQ(summary.samples(), 0u);
  // Had the summary's fixed three decimals leaked, this would print 1.500.
  out << 1.5;  // the caller's format survives the flush
  EXPECT_THAT(out.str(), ::testing::EndsWith("]\n1.5"));
  summary.flush("final");  // nothing gathered since: nothing written
  EXPECT_THAT(out.str(), ::testing::EndsWith("1.5"));
}

TEST(ProfileSummary, StepWithoutVisibleSplatsCountsNoneAndUnknown) {
  std::ostringstream out;
  {
    GpuProfileSummary summary(out);
    // Mode strings and counts keep their defaults, as in a step that never reached the sort or the
    // tiles.
    GpuProfileIterStats r;
    r.iteration = 5;
    r.phases = {{"state", 1}, {"project", 1}};
    summary.add(r, 20);
  }
  EXPECT_THAT(out.str(), HasSubstr("projected_sort_modes={none=1} tile_modes={none=1} "
                                   "raster_backward_modes={unknown=1}"));
  EXPECT_THAT(out.str(), HasSubstr("  phases: state_avg=1.000ms[1.000,1.000] project_avg="));
}

TEST(StepProfiler, DisabledRecordsNothing) {
  StepProfiler off(false);
  off.phase("state");
  EXPECT_TRUE(off.record().phases.empty());
  StepProfiler on(true);
  on.phase("state");
  on.phase("project");
  ASSERT_EQ(on.record().phases.size(), 2u);
  EXPECT_EQ(on.record().phases[1].first, "project");
  EXPECT_GE(on.record().phases[0].second, 0.0);
}

// The differences are 0, 0.5, 0 and 1, so the mean is 1.5/4 = 0.375 and the maximum 1. Iteration 9
// is printed as 10.
TEST(FusedSsimValidation, LineAndStickyFixedFormat) {
  std::ostringstream out;
  const float chain[4] = {1, 2, 3, 4};
  const float fused[4] = {1, 2.5f, 3, 3};
  writeFusedSsimValidation(out, 9, 0.25f, 0.5f, chain, fused, 4);
  EXPECT_EQ(out.str(),
            "GPU fused SSIM validation iter 10: old_loss=0.25000000 fused_loss=0.50000000 "
            "loss_abs=0.25000000 grad_mean_abs=0.37500000 grad_max_abs=1.00000000\n");
  out.str("");
  out << 0.5;
  EXPECT_EQ(out.str(), "0.50000000");
  std::ostringstream empty;
  // Zero floats must give zero statistics, with no division by the count and no read through the
  // null pointers.
  writeFusedSsimValidation(empty, 0, 0, 0, nullptr, nullptr, 0);
  EXPECT_THAT(empty.str(), HasSubstr("grad_mean_abs=0.00000000 grad_max_abs=0.00000000"));
}

}  // namespace
}  // namespace orvane
