/*
 * Checks the schedule arithmetic at its edges: the 32-bit limit, stage boundaries, the refinement
 * cut-off and odd export names. The config helper sets just the four TrainConfig fields that the
 * schedule reads, and several tests walk a table of inputs and expected results.
 */
#include "orvane/train/schedule.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TrainConfig config(uint32_t total, uint32_t levels, uint32_t steps, uint32_t refineEvery = 100) {
  TrainConfig t;
  t.totalTrainIters = total;
  t.lodLevels = levels;
  t.lodRefineSteps = steps;
  t.refineEvery = refineEvery;
  return t;
}

TEST(Schedule, PlannedEnd) {
  ProcessConfig process;
  RunSchedule s = planRun(config(30000, 2, 5000), process);
  EXPECT_EQ(s.lodLevels, 2u);
  EXPECT_EQ(s.end, 40000u);
  EXPECT_EQ(s.loopEnd, 40000u);

  // A start beyond the planned end of 40000 moves loopEnd up to it, so a loop counting from the
  // start is over at once.
  process.startIter = 50000;
  EXPECT_EQ(planRun(config(30000, 2, 5000), process).loopEnd, 50000u);

  // LOD stages of no steps would end the run without a final model: they are off.
  process.startIter = 0;
  s = planRun(config(30000, 3, 0), process);
  EXPECT_EQ(s.lodLevels, 0u);
  EXPECT_EQ(s.end, 30000u);

  // Both land exactly on the limit and must pass: zero levels make the 5000 steps count for
  // nothing, and 4294967293 + 1 x 2 is 4294967295.
  EXPECT_EQ(planRun(config(4294967295u, 0, 5000), process).end, 4294967295u);
  EXPECT_EQ(planRun(config(4294967293u, 1, 2), process).end, 4294967295u);
}

TEST(Schedule, PlannedEndBeyond32BitsFails) {
  // The last case needs the 64-bit product: 65536 x 65536 wraps to 0 in 32 bits, which would leave
  // a plausible end of 30000.
  for (const TrainConfig& t : {config(4294967295u, 1, 1), config(1, 4294967295u, 4294967295u),
                               config(30000, 65536, 65536)}) {
    try {
      planRun(t, ProcessConfig{});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("exceeds 4294967295"), std::string::npos) << e.what();
    }
  }
}

TEST(Schedule, LodLevelOfAnIteration) {
  const TrainConfig t = config(100, 3, 10);
  const struct {
    uint32_t iter, level;
  } cases[] = {{0, 0}, {99, 0}, {100, 1}, {109, 1}, {110, 2}, {129, 3}, {130, 3}, {4294967295u, 3}};
  // Iteration 130 would be stage 4 by division alone (30 / 10 + 1), and the cap holds it at 3.
  for (const auto& c : cases) EXPECT_EQ(lodLevelAt(c.iter, t, 3), c.level) << c.iter;
  EXPECT_EQ(lodLevelAt(150, t, 0), 0u);
  // Stages of no steps must not divide by zero; the level is then fixed at 1.
  EXPECT_EQ(lodLevelAt(100, config(100, 3, 0), 3), 1u);
  // No wrap of the level count at the top of the counter.
  EXPECT_EQ(lodLevelAt(4294967295u, config(0, 4294967295u, 1), 4294967295u), 4294967295u);
}

TEST(Schedule, RefinementRule) {
  const TrainConfig t = config(1000, 2, 200, 50);
  const struct {
    uint32_t iter, level;
    bool due;
  } cases[] = {
      {0, 0, false},     {100, 0, true},    {175, 0, false},  // not a multiple of refineEvery
      {950, 0, true},    // 0.95 itself is still in
      {1000, 0, false},  // base stage past its end
      {1000, 1, false},  // first iteration of a stage
      {1100, 1, true},   {1150, 1, true},   {1200, 2, false}, {1300, 2, true},
  };
  for (const auto& c : cases) EXPECT_EQ(refinementDue(c.iter, c.level, t), c.due) << c.iter << " " << c.level;
  // A refineEvery of 0 and a base stage of 0 iterations each turn refinement off.
  EXPECT_FALSE(refinementDue(100, 0, config(1000, 0, 0, 0)));
  EXPECT_FALSE(refinementDue(100, 0, config(0, 0, 0, 100)));
  // The last 5 % of a stage, base and LOD.
  EXPECT_FALSE(refinementDue(96, 0, config(100, 0, 0, 4)));
  EXPECT_TRUE(refinementDue(92, 0, config(100, 0, 0, 4)));
  // 190 / 200 is 0.95 and still refines; 192 / 200 is 0.96 and doesn't.
  EXPECT_TRUE(refinementDue(1190, 1, config(1000, 1, 200, 2)));
  EXPECT_FALSE(refinementDue(1192, 1, config(1000, 1, 200, 2)));
}

TEST(Schedule, LodExportNames) {
  const struct {
    const char* name;
    uint32_t level;
    const char* expected;
  } cases[] = {
      {"export_{iter}.ply", 1, "export_{iter}_lod1.ply"},
      {"a.ply.ply", 2, "a.ply_lod2.ply"},
      {"model", 3, "model_lod3.ply"},
      {"model.PLY", 1, "model.PLY_lod1.ply"},
      {"x.ply.bak", 12, "x_lod12.ply.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(lodExportName(c.name, c.level), c.expected);
}

}  // namespace
}  // namespace orvane
