// Backward rasterisation of a training step: per visible record, the gradient of its projected
// quantities summed over the pixels it touched.
#include "orvane/engine/backward_stage.h"

#include <algorithm>

#include "orvane/engine/loss_uniforms.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/switches.h"
#include "platform/compute/launch.h"

namespace orvane {

// Dispatches one of two kernels over the same buffers: one work group per tile in a single launch,
// or one work item per pixel in successive row bands. The mode is read once at the start, so the
// profiler's record, the kernel and the phase name agree.
void runBackward(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t width = step.target.width, height = step.target.height;
  const bool tiled = rasterBackwardTiled();
  step.profiler.record().rasterBackwardMode = tiled ? "tiled" : "scanline";

  // Slots 0 to 6 are common to both kernels, so their argument order must stay the same; slot 7 is
  // set by each branch.
  auto bind = [&](compute::Kernel& k) {
    k.setBuffer(0, s.projectedBuffer.buffer);
    k.setBuffer(1, s.tileEntryBuffer.buffer);
    k.setBuffer(2, s.tileRangeBuffer.buffer);
    k.setBuffer(3, s.renderedImageBuffer.buffer);
    k.setBuffer(4, s.imageGradientBuffer.buffer);
    k.setBuffer(5, s.visibleGradientBuffer.buffer);
    k.setBuffer(6, s.uniformsBuffer.buffer);
  };

  if (tiled) {
    runCommand(c, "OpenCL tiled raster backward command failed: ", [&] {
      if (height == 0) return;
      // Rounding up gives partly covered edge tiles a group too: with 16-pixel tiles, 100 x 40
      // pixels would need 7 * 3 = 21.
      const std::size_t tiles = std::size_t((width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE) *
                                ((height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE);
      compute::Kernel& k = s.pipelines[std::size_t(KernelId::rasterBackwardTiled)];
      bind(k);
      k.setValue(7, RasterBandParams{0, 0, 0, 0});
      compute::launchGroups(c, k, {tiles}, {64});
    });
  } else {
    runCommand(c, "OpenCL raster backward command failed: ", [&] {
      // Must be at least 1, or the loop below would never advance.
      const std::uint32_t band = scanlineBandRows(width, height);
      compute::Kernel& k = s.pipelines[std::size_t(KernelId::rasterBackward)];
      bind(k);
      for (std::uint32_t row = 0; row < height; row += band) {
        // The last band may be shorter: height 100 in bands of 32 gives 32, 32, 32, 4.
        const std::uint32_t rows = std::min(height - row, band);
        k.setValue(7, RasterBandParams{0, row, 0, 0});
        compute::launchItems(c, k, {width, rows}, {8, 8});
      }
    });
  }
  yieldAfterCommand(step.train.gpuYieldMs);
  step.profiler.phase(tiled ? "raster_backward_tiled" : "raster_backward");
}

}  // namespace orvane
