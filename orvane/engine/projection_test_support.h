// Test support for the projection, depth-sort and binning tests: a training step put together by
// hand so a test can run a single stage on buffers it filled itself, and scoped switches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/engine/gpu_context.h"
#include "orvane/engine/switches.h"
#include "orvane/engine/step_context.h"

namespace orvane::testing {

// The engine of these tests, one per test process (PoCL compiles the kernel source once).
GpuContext& binningEngine();

// An identity-rotation camera at the origin looking down +z.
Camera forwardCamera(double fovXDegrees, double fovYDegrees);

// A seeded random model of `count` splats around the forward camera's view, SH degree `degree`.
SplatData randomModel(std::uint32_t count, std::uint32_t degree, std::uint32_t seed);

struct StageHarness {
  StageHarness(std::uint32_t width, std::uint32_t height);

  SplatData splats;
  Image target;
  Camera camera = forwardCamera(60, 45);
  TrainConfig train;
  ModelConfig model;
  StepProfiler profiler{false};
  std::unique_ptr<TrainStepContext> step;

  // Builds the step context and its uniforms from the current splats and settings.
  TrainStepContext& begin();
  // Puts `records` at the start of projectedBuffer as the step's V sorted records, and writes the
  // uniforms with V set.
  void setRecords(const std::vector<ProjectedSplatGpu>& records);
  std::vector<ProjectedSplatGpu> readRecords(std::uint32_t count);
  // The tile lists as the rasteriser walks them: per tile, the entries between its range.
  std::vector<std::vector<std::uint32_t>> readTileLists();
};

// Sets (or unsets, for nullptr) a switch for a scope and forgets the read-once values on entry and
// exit.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value);
  ~ScopedSwitch();
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  std::string name_;
  std::optional<SwitchText> displaced_;
};

}  // namespace orvane::testing
