/*
 * Runs a training step with standard error diverted into a string, then recovers the phase times
 * from the text the engine printed. Profiling has to be enabled beforehand, or there is no phase
 * line to find and the list stays empty.
 */
#include "profiled_step.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "orvane/engine/switches.h"

namespace orvane::bench {

void enableStepProfiling() {
  setenv("ORVANE_PROFILE", "1", 1);
  setenv("ORVANE_PROFILE_EVERY", "1", 1);  // a periodic summary after every step
  resetEngineSwitchesForTesting();
}

ProfiledStep profiledTrainStep(GpuContext& engine, SplatData& splats, const Image& target,
                               const Camera& camera, const TrainConfig& train,
                               const ModelConfig& model, std::uint32_t iteration) {
  // The process-wide summary writes through std::cerr; its buffer is swapped for the step only.
  std::ostringstream captured;
  // The old buffer must be put back on both exits, since captured dies with this function and
  // std::cerr would point at freed memory.
  std::streambuf* const previous = std::cerr.rdbuf(captured.rdbuf());
  ProfiledStep step;
  try {
    const auto start = std::chrono::steady_clock::now();
    step.result = engine.trainStep(splats, target, camera, train, model, iteration);
    step.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  } catch (...) {
    std::cerr.rdbuf(previous);
    throw;
  }
  std::cerr.rdbuf(previous);
  step.phases = parsePhaseLine(captured.str());
  return step;
}

Phases parsePhaseLine(const std::string& summary) {
  Phases phases;
  const std::string marker = "  phases:";
  const std::size_t at = summary.find(marker);
  if (at == std::string::npos) return phases;
  // Without a newline end is npos, and substr clamps the huge length to the rest of the text.
  const std::size_t end = summary.find('\n', at);
  std::istringstream words(summary.substr(at + marker.size(), end - at - marker.size()));
  for (std::string word; words >> word;) {
    const std::size_t avg = word.find("_avg=");
    if (avg == std::string::npos) continue;
    // The 5 skips "_avg=": "ssim_avg=1.25" yields ssim and 1.25, and strtod stops at any trailing
    // unit.
    phases.emplace_back(word.substr(0, avg), std::strtod(word.c_str() + avg + 5, nullptr));
  }
  return phases;
}

}  // namespace orvane::bench
