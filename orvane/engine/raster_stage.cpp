// Forward rasterisation and the image loss of a training step.
#include "orvane/engine/raster_stage.h"

#include <iostream>
#include <vector>

#include "orvane/engine/kernel_bindings.h"
#include "orvane/engine/loss_uniforms.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/switches.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

compute::Kernel& pipeline(GpuContext::Impl& s, KernelId id) { return s.pipelines[std::size_t(id)]; }

// Grows the slot if needed and clears the requested bytes. At least one byte is filled, so a size
// of 0, as with no visible splats, does not lead to an empty fill.
void zero(const compute::Context& c, BufferSlot& slot, std::size_t bytes) {
  compute::Buffer& buffer = ensureBuffer(c, slot, bytes);
  compute::fillBytes(c, buffer, 0, 0, std::max<std::size_t>(bytes, 1));
}

// Rounds n up to a multiple of m, which must not be 0: 70 with m = 16 gives 80, 64 stays 64.
std::size_t ceilTo(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

}  // namespace

// Renders the step's image, then fills imageGradientBuffer and the loss accumulator for the
// backward pass. Without an SSIM weight the L1 kernel does this in the same command as the raster;
// otherwise a second command runs the chain of SSIM kernels, the fused kernel, or both. Needs
// step.splatCount, step.visible and the tile lists from the earlier stages, because buffers are
// sized from the first two and the raster walks the last.
void runRasterAndLoss(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t width = step.target.width, height = step.target.height;
  const std::size_t pixels = std::size_t(width) * height;
  const LossUniforms loss = makeLossUniforms(step.target, step.train);
  uploadBuffer(c, s.lossUniformsBuffer, &loss, sizeof loss);

  const bool ssim = step.train.ssimWeight > 0;
  // Validation runs both versions whatever the fused switch says. Otherwise exactly one runs if
  // the SSIM weight is positive, and none if it is zero.
  const bool validate = ssim && validateFusedSsim();
  const bool fused = ssim && fusedSsim(s.deviceType());
  const bool runFused = fused || validate;
  const bool runChain = ssim && (validate || !fused);

  ensureBuffer(c, s.renderedImageBuffer, 16 * pixels);
  ensureBuffer(c, s.imageGradientBuffer, 16 * pixels);
  if (runChain) {
    // Per pixel, 48 bytes hold four floats and 12 bytes one float for each of three channels. A
    // 64x48 image needs 147456 and 36864 bytes a slot, which is spent only when the chain runs.
    for (BufferSlot* slot : {&s.ssimMomentsA, &s.ssimBlurHA, &s.ssimBlurA, &s.ssimPartials})
      ensureBuffer(c, *slot, 48 * pixels);
    for (BufferSlot* slot : {&s.ssimMomentsB, &s.ssimBlurHB, &s.ssimBlurB})
      ensureBuffer(c, *slot, 12 * pixels);
  }
  if (validate) {
    zero(c, s.validationGradientBuffer, 16 * pixels);
    zero(c, s.validationLossBuffer, 8);
  }
  const std::size_t n = step.splatCount;
  // The per-splat values, gradients and loss are cleared on every step, even if nothing is
  // visible, so that no result of the previous step is left in them.
  zero(c, s.rasterSplatValues, 4 * n);
  zero(c, s.visibleGradientBuffer, sizeof(VisibleGradientGpu) * step.visible);
  zero(c, s.transformsGradient, step.splats.transforms.size() * sizeof(float));
  zero(c, s.shGradient, step.splats.sh.size() * sizeof(float));
  zero(c, s.opacityGradient, step.splats.opacity.size() * sizeof(float));
  zero(c, s.backwardSplatValues, step.splats.opacity.size() * sizeof(float));
  zero(c, s.lossAccumulatorBuffer, 8);

  const RasterBandParams wholeImage{0, 0, 0, 0};
  runCommand(c, "OpenCL raster forward command failed: ", [&] {
    if (height == 0) return;
    compute::launchItems(c, bindRasterTilesFloat(s, wholeImage), {width, height}, {8, 8});
    // With SSIM, the loss and image gradient come from the second command below.
    if (ssim) return;
    compute::Kernel& l1 = pipeline(s, KernelId::imageLossL1Backward);
    l1.setBuffer(0, s.renderedImageBuffer.buffer);
    l1.setBuffer(1, s.targetImageBuffer.buffer);
    l1.setBuffer(2, s.imageGradientBuffer.buffer);
    l1.setBuffer(3, s.lossAccumulatorBuffer.buffer);
    l1.setBuffer(4, s.lossUniformsBuffer.buffer);
    l1.setValue(5, wholeImage);
    compute::launchItems(c, l1, {width, height}, {8, 8});
  });
  yieldAfterCommand(step.train.gpuYieldMs);
  step.profiler.phase("raster_forward");

  if (!ssim) {
    // The L1 kernel ran inside the raster command, so its time is already in raster_forward and
    // this phase is close to zero. It still gives the record an entry for the loss.
    step.profiler.phase("l1_loss");
    return;
  }

  runCommand(c, "OpenCL SSIM command failed: ", [&] {
    if (pixels == 0) return;
    // The chain's moment and blur kernels run one item per pixel and channel, while the partials
    // and finalize kernels run one per pixel.
    const compute::Extent channels{width, height, 3}, perPixel{width, height};
    const compute::Extent group3{8, 8, 1}, group2{8, 8};
    if (runChain) {
      // The chain depends on its order: moments are blurred horizontally, then vertically, the
      // partials are formed from them, blurred in the same two steps, and then finalized into the
      // image gradient.
      compute::Kernel& moments = pipeline(s, KernelId::ssimMakeMomentsRgb);
      moments.setBuffer(0, s.renderedImageBuffer.buffer);
      moments.setBuffer(1, s.targetImageBuffer.buffer);
      moments.setBuffer(2, s.ssimMomentsA.buffer);
      moments.setBuffer(3, s.ssimMomentsB.buffer);
      moments.setBuffer(4, s.imageGradientBuffer.buffer);
      moments.setBuffer(5, s.lossAccumulatorBuffer.buffer);
      moments.setValue(6, loss);
      compute::launchItems(c, moments, channels, group3);

      compute::Kernel& blurH = pipeline(s, KernelId::ssimBlurMomentsHRgb);
      blurH.setBuffer(0, s.ssimMomentsA.buffer);
      blurH.setBuffer(1, s.ssimMomentsB.buffer);
      blurH.setBuffer(2, s.ssimBlurHA.buffer);
      blurH.setBuffer(3, s.ssimBlurHB.buffer);
      blurH.setValue(4, loss);
      compute::launchItems(c, blurH, channels, group3);

      compute::Kernel& blurV = pipeline(s, KernelId::ssimBlurMomentsVRgb);
      blurV.setBuffer(0, s.ssimBlurHA.buffer);
      blurV.setBuffer(1, s.ssimBlurHB.buffer);
      blurV.setBuffer(2, s.ssimBlurA.buffer);
      blurV.setBuffer(3, s.ssimBlurB.buffer);
      blurV.setValue(4, loss);
      compute::launchItems(c, blurV, channels, group3);

      compute::Kernel& partials = pipeline(s, KernelId::ssimPartialsL1Rgb);
      partials.setBuffer(0, s.targetImageBuffer.buffer);
      partials.setBuffer(1, s.ssimMomentsA.buffer);
      partials.setBuffer(2, s.ssimBlurA.buffer);
      partials.setBuffer(3, s.ssimBlurB.buffer);
      partials.setBuffer(4, s.ssimPartials.buffer);
      partials.setBuffer(5, s.imageGradientBuffer.buffer);
      partials.setBuffer(6, s.lossAccumulatorBuffer.buffer);
      partials.setValue(7, loss);
      compute::launchItems(c, partials, perPixel, group2);

      compute::Kernel& partialsH = pipeline(s, KernelId::ssimBlurPartialsHRgb);
      partialsH.setBuffer(0, s.ssimPartials.buffer);
      // ssimBlurHA serves as scratch a second time. That is possible only here, after the vertical
      // moment blur has consumed its first contents.
      partialsH.setBuffer(1, s.ssimBlurHA.buffer);
      partialsH.setValue(2, loss);
      compute::launchItems(c, partialsH, channels, group3);

      compute::Kernel& partialsV = pipeline(s, KernelId::ssimBlurPartialsVRgb);
      partialsV.setBuffer(0, s.ssimBlurHA.buffer);
      // The vertical pass puts its result back into ssimPartials, where the finalize kernel looks
      // for it.
      partialsV.setBuffer(1, s.ssimPartials.buffer);
      partialsV.setValue(2, loss);
      compute::launchItems(c, partialsV, channels, group3);

      compute::Kernel& finalize = pipeline(s, KernelId::ssimFinalizeGradRgb);
      // The unblurred moments are bound again here, so ssimMomentsA must not be reused as scratch
      // earlier in the chain.
      finalize.setBuffer(0, s.ssimMomentsA.buffer);
      finalize.setBuffer(1, s.ssimPartials.buffer);
      finalize.setBuffer(2, s.imageGradientBuffer.buffer);
      finalize.setValue(3, loss);
      compute::launchItems(c, finalize, perPixel, group2);
    }
    if (runFused) {
      compute::Kernel& f = pipeline(s, KernelId::ssimFusedLossGradRgb);
      f.setBuffer(0, s.renderedImageBuffer.buffer);
      f.setBuffer(1, s.targetImageBuffer.buffer);
      // During validation the fused results go to buffers of their own, so training continues with
      // the chain's gradient and loss, even if the fused switch is on.
      f.setBuffer(2, validate ? s.validationGradientBuffer.buffer : s.imageGradientBuffer.buffer);
      f.setBuffer(3, validate ? s.validationLossBuffer.buffer : s.lossAccumulatorBuffer.buffer);
      f.setValue(4, loss);
      // The global size is rounded up to whole work-groups, so items past the right and bottom
      // edges are launched too.
      compute::launchItems(c, f, {ceilTo(width, ORVANE_FUSED_SSIM_TILE), ceilTo(height, ORVANE_FUSED_SSIM_TILE)},
                           {ORVANE_FUSED_SSIM_TILE, ORVANE_FUSED_SSIM_TILE});
    }
  });

  // Reads both gradients back in full, four floats per pixel, and so makes the step noticeably
  // slower. It comes before the phase mark below, which therefore includes this time.
  if (validate) {
    float chainLoss = 0, fusedLoss = 0;
    compute::readBytes(c, s.lossAccumulatorBuffer.buffer, &chainLoss, sizeof chainLoss);
    compute::readBytes(c, s.validationLossBuffer.buffer, &fusedLoss, sizeof fusedLoss);
    std::vector<float> chain(4 * pixels), fusedGradient(4 * pixels);
    compute::readBuffer(c, s.imageGradientBuffer.buffer, chain);
    compute::readBuffer(c, s.validationGradientBuffer.buffer, fusedGradient);
    writeFusedSsimValidation(std::cerr, step.iteration, chainLoss, fusedLoss, chain.data(),
                             fusedGradient.data(), chain.size());
  }
  yieldAfterCommand(step.train.gpuYieldMs);
  // A validated step is recorded as ssim_fused although the chain ran as well, so its time is not
  // comparable with that of a purely fused step.
  step.profiler.phase(runFused ? "ssim_fused" : "ssim");
}

}  // namespace orvane
