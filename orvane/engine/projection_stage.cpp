/*
 * Fills projectedBuffer with the splats in view and then puts those records into depth order. The
 * caller stores the count returned by the projection in step.visible before it asks for the sort,
 * which takes its range from there. Small counts are sorted in place on the device, larger ones
 * are read back, sorted on the host and written to the same buffer, so later stages find the
 * result in one place.
 */
#include "orvane/engine/projection_stage.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orvane/engine/stage_support.h"
#include "orvane/engine/switches.h"
#include "platform/compute/transfer.h"

namespace orvane {

bool projectedDepthLess(const ProjectedSplatGpu& a, const ProjectedSplatGpu& b) {
  const bool aNan = std::isnan(a.depth), bNan = std::isnan(b.depth);
  // With exactly one NaN, a comes first only if b is the NaN. A plain < would make NaN equivalent
  // to every number, which breaks the ordering std::sort requires.
  if (aNan != bNan) return bNan;
  if (!aNan && a.depth != b.depth) return a.depth < b.depth;
  return a.index < b.index;
}

std::uint32_t runProjection(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t n = step.splatCount;
  // A power of two of records, so the bitonic sort can pad in place.
  ensureBuffer(c, s.projectedBuffer, sizeof(ProjectedSplatGpu) * nextPowerOfTwo(n));
  const std::uint32_t zero = 0;
  uploadBuffer(c, s.visibleCounterBuffer, &zero, sizeof zero);

  runCommand(c, "OpenCL project command failed: ", [&] {
    compute::Kernel& k = s.pipelines[std::size_t(KernelId::projectForwardCompact)];
    k.setBuffer(0, s.transformsBuffer.buffer);
    k.setBuffer(1, s.shBuffer.buffer);
    k.setBuffer(2, s.opacityBuffer.buffer);
    k.setBuffer(3, s.projectedBuffer.buffer);
    k.setBuffer(4, s.visibleCounterBuffer.buffer);
    k.setBuffer(5, s.uniformsBuffer.buffer);
    launch1D(c, k, n);
  });
  yieldAfterCommand(step.train.gpuYieldMs);
  step.profiler.phase("project");

  std::uint32_t counter = 0;
  compute::readBytes(c, s.visibleCounterBuffer.buffer, &counter, sizeof counter);
  // The clamp keeps later stages within the n records that were projected.
  return std::min(n, counter);
}

void sortProjected(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t v = step.visible;
  GpuProfileIterStats& record = step.profiler.record();

  if (v > projectedSortGpuLimit(s.deviceType())) {
    std::vector<ProjectedSplatGpu> records(v);
    compute::readBuffer(c, s.projectedBuffer.buffer, records);
    std::sort(records.begin(), records.end(), projectedDepthLess);
    compute::writeBuffer(c, s.projectedBuffer.buffer, records);
    record.projectedSortMode = "cpu_readback_sort";
    record.projectedSortCount = v;
    step.profiler.phase("sort_cpu");
    return;
  }

  const std::uint32_t n = std::uint32_t(nextPowerOfTwo(v));
  step.uniforms.sortCount = n;
  // Must precede the commands below, since the padding kernel binds this uniform buffer.
  writeStepUniforms(s, step.uniforms);
  runCommand(c, "OpenCL projected sort command failed: ", [&] {
    if (n > v) {
      compute::Kernel& pad = s.pipelines[std::size_t(KernelId::padProjectedForSort)];
      pad.setBuffer(0, s.projectedBuffer.buffer);
      pad.setBuffer(1, s.uniformsBuffer.buffer);
      launch1D(c, pad, n - v);
    }
    compute::Kernel& pass = s.pipelines[std::size_t(KernelId::sortProjectedBitonic)];
    pass.setBuffer(0, s.projectedBuffer.buffer);
    // Stage k merges runs of k records with strides k/2 down to 1; n = 8 takes 1+2+3 = 6 passes, n
    // = 1 none. At n = 2^31 the shift wraps k to 0, and the second condition ends the loop.
    for (std::uint32_t k = 2; k <= n && k != 0; k <<= 1)
      for (std::uint32_t j = k / 2; j >= 1; j /= 2) {
        pass.setValue(1, BitonicSortParams{n, k, j, 0});
        launch1D(c, pass, n);
      }
  });
  yieldAfterCommand(step.train.gpuYieldMs);
  record.projectedSortMode = "gpu_bitonic";
  record.projectedSortCount = n;
  step.profiler.phase("sort_gpu");
}

}  // namespace orvane
