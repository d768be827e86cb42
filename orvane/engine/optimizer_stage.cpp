// The last command of a training step: projection backward, refinement statistics and the
// optimizer update of the three parameter groups (and the position noise).
#include "orvane/engine/optimizer_stage.h"

#include <algorithm>

#include "orvane/engine/kernel_bindings.h"
#include "orvane/engine/optimizer.h"
#include "orvane/engine/stage_support.h"

namespace orvane {

// The order of the launches matters: the backward pass fills the parameter gradients that the Adam
// updates consume, and the noise comes last because it acts on positions and opacities that Adam
// has already updated.
void runProjectBackwardStatsAdam(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t n = step.splatCount, visible = step.visible;
  // The enum value is the index into the engine's pipelines, so those must be stored in KernelId
  // order.
  auto pipeline = [&](KernelId id) -> compute::Kernel& { return s.pipelines[std::size_t(id)]; };

  // The positions the scene scale is measured on are the host's, taken at the last upload: they
  // change only slowly, and the scale is kept until the splat count changes.
  if (!(s.sceneScaleCount == n && s.sceneScale > 0)) {
    s.sceneScale = computeSceneScale(step.splats.transforms);
    s.sceneScaleCount = n;
  }
  // The counters rise before the blocks are built, so the first step after a restart from zero
  // uses t = 1.
  s.transformSteps += 1;
  s.shSteps += 1;
  s.opacitySteps += 1;
  // The three blocks can differ only in bias1 and bias2, since every other argument is the same.
  // Each parameter group has its own counter and therefore its own corrections.
  const AdamUniforms transformsBlock =
      makeAdamUniforms(step.splats, step.train, step.iteration, s.sceneScale, s.transformSteps);
  const AdamUniforms shBlock =
      makeAdamUniforms(step.splats, step.train, step.iteration, s.sceneScale, s.shSteps);
  const AdamUniforms opacityBlock =
      makeAdamUniforms(step.splats, step.train, step.iteration, s.sceneScale, s.opacitySteps);

  runCommand(c, "OpenCL project backward/refine stats/Adam command failed: ", [&] {
    compute::Kernel& backward = pipeline(KernelId::projectBackwardFd);
    backward.setBuffer(0, s.transformsBuffer.buffer);
    backward.setBuffer(1, s.shBuffer.buffer);
    backward.setBuffer(2, s.opacityBuffer.buffer);
    backward.setBuffer(3, s.projectedBuffer.buffer);
    backward.setBuffer(4, s.visibleGradientBuffer.buffer);
    backward.setBuffer(5, s.transformsGradient.buffer);
    backward.setBuffer(6, s.shGradient.buffer);
    backward.setBuffer(7, s.opacityGradient.buffer);
    backward.setBuffer(8, s.backwardSplatValues.buffer);
    backward.setBuffer(9, s.uniformsBuffer.buffer);
    launch1D(c, backward, visible);

    compute::Kernel& stats = pipeline(KernelId::accumulateRefineStats);
    stats.setBuffer(0, s.projectedBuffer.buffer);
    stats.setBuffer(1, s.rasterSplatValues.buffer);
    stats.setBuffer(2, s.backwardSplatValues.buffer);
    for (int i = 0; i < 3; ++i) stats.setBuffer(3 + i, s.refineStatBuffers[i].buffer);
    stats.setBuffer(6, s.uniformsBuffer.buffer);
    // The range is the larger of the two counts: 10 splats with 6 visible records launch 10 items.
    launch1D(c, stats, std::max(n, visible));

    // The first two updates launch one item per float, so 10 splats give 100 items for the
    // transforms, while opacity needs one per splat.
    launch1D(c, bindAdamUpdateTransforms(s, transformsBlock), step.splats.transforms.size());
    launch1D(c, bindAdamUpdateSh(s, shBlock), step.splats.sh.size());
    launch1D(c, bindAdamUpdateOpacity(s, opacityBlock), n);

    if (step.train.meanNoiseWeight > 0 && s.sceneScale > 0) {
      compute::Kernel& noise = pipeline(KernelId::applyMeanNoise);
      noise.setBuffer(0, s.transformsBuffer.buffer);
      noise.setBuffer(1, s.opacityBuffer.buffer);
      noise.setBuffer(2, s.rasterSplatValues.buffer);
      noise.setValue(3, transformsBlock);
      // One item per position coordinate, three for each splat.
      launch1D(c, noise, std::size_t(3) * n);
    }
  });
}

}  // namespace orvane
