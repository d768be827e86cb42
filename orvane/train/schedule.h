// When things happen in a run: its planned end, the LOD stage of an iteration, the refinement
// rule and the names of LOD exports.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/core/config.h"

namespace orvane {

struct RunSchedule {
  // LOD stages that run. Stages of no steps never run, and the final model must still be written,
  // so --lod-refine-steps 0 turns the stages off altogether.
  uint32_t lodLevels = 0;
  uint32_t end = 0;      // total iterations + LOD steps x LOD levels
  uint32_t loopEnd = 0;  // max(end, start iteration)
};

// Throws std::runtime_error when the planned end does not fit the 32-bit iteration counter.
RunSchedule planRun(const TrainConfig& train, const ProcessConfig& process);

// The LOD level due at iter (0 in the base stage), capped at lodLevels.
uint32_t lodLevelAt(uint32_t iter, const TrainConfig& train, uint32_t lodLevels);

// Whether refinement runs after the step of iter in the given stage: never on a stage's first
// iteration nor in its last 5 %.
bool refinementDue(uint32_t iter, uint32_t level, const TrainConfig& train);

// The export name of LOD level L: "_lod" + L before the last ".ply", or "_lod" + L + ".ply" appended.
std::string lodExportName(const std::string& exportName, uint32_t level);

}  // namespace orvane
