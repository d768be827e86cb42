/*
 * Works out a run's timetable from the two configurations by pure arithmetic, with no state kept
 * between calls. planRun fixes the number of LOD stages and the end; that stage count then goes
 * into lodLevelAt, whose result is the stage that refinementDue and lodExportName are asked about.
 */
#include "orvane/train/schedule.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace orvane {

RunSchedule planRun(const TrainConfig& train, const ProcessConfig& process) {
  RunSchedule schedule;
  schedule.lodLevels = train.lodRefineSteps == 0 ? 0 : train.lodLevels;
  // 64 bits hold even the largest inputs: 4294967295 + 4294967295 x 4294967295 is 2^64 - 2^32, so
  // the check below sees the true sum.
  const uint64_t end = uint64_t(train.totalTrainIters) + uint64_t(train.lodRefineSteps) * schedule.lodLevels;
  if (end > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error("Planned iteration count " + std::to_string(end) +
                             " (--total-train-iters + --lod-refine-steps x --lod-levels) exceeds 4294967295");
  }
  schedule.end = static_cast<uint32_t>(end);
  schedule.loopEnd = std::max(schedule.end, process.startIter);
  return schedule;
}

uint32_t lodLevelAt(uint32_t iter, const TrainConfig& train, uint32_t lodLevels) {
  if (lodLevels == 0 || iter < train.totalTrainIters) return 0;
  // With 100 base iterations and 10 steps, iteration 110 gives 10 / 10 + 1 = 2.
  const uint64_t level =
      train.lodRefineSteps == 0 ? 1 : uint64_t(iter - train.totalTrainIters) / train.lodRefineSteps + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(level, lodLevels));
}

bool refinementDue(uint32_t iter, uint32_t level, const TrainConfig& train) {
  uint32_t numerator = iter, denominator = train.totalTrainIters;
  if (level != 0) {
    // Progress counts from the stage's own start, while refineEvery below tests the global iter.
    // The max only keeps the modulo off zero; a stage of no steps then returns false.
    numerator = (iter - train.totalTrainIters) % std::max(train.lodRefineSteps, 1u);
    denominator = train.lodRefineSteps;
  }
  if (denominator == 0 || numerator == 0) return false;
  if (!(static_cast<float>(numerator) / static_cast<float>(denominator) <= 0.95f)) return false;
  return iter != 0 && train.refineEvery != 0 && iter % train.refineEvery == 0;
}

std::string lodExportName(const std::string& exportName, uint32_t level) {
  const std::string suffix = "_lod" + std::to_string(level);
  const std::size_t at = exportName.rfind(".ply");
  if (at == std::string::npos) return exportName + suffix + ".ply";
  std::string name = exportName;
  name.insert(at, suffix);
  return name;
}

}  // namespace orvane
