/*
 * Times single kernels and a plain buffer copy apart from a full training step. The kernels work
 * on the engine's own buffers, so a step must have filled them first. Binding and buffer sizing
 * happen before the clock starts, leaving the launch and its completion in the measured time.
 */
#include "step_kernels.h"

#include <chrono>

#include "orvane/engine/kernel_bindings.h"
#include "orvane/engine/optimizer.h"
#include "orvane/engine/stage_support.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace orvane::bench {
namespace {

// The first finish drains earlier work so it is not charged to body; the second waits for what
// body enqueued, as a launch can return before the device is done.
template <typename Body>
double timedOnDevice(const compute::Context& c, Body&& body) {
  c.finish();
  const auto start = std::chrono::steady_clock::now();
  body();
  c.finish();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

double rasterForwardAloneMs(GpuContext::Impl& s, std::uint32_t width, std::uint32_t height) {
  const compute::Context& c = s.context();
  compute::Kernel& raster = bindRasterTilesFloat(s, RasterBandParams{0, 0, 0, 0});
  return timedOnDevice(c, [&] { compute::launchItems(c, raster, {width, height}, {8, 8}); });
}

double adamKernelMs(GpuContext::Impl& s, const SplatData& splats, const TrainConfig& train,
                    std::uint32_t iteration, AdamGroup group) {
  const compute::Context& c = s.context();
  // The step count is held at 1 or more because Adam's bias correction divides by 1 - beta^t,
  // which is zero at t = 0.
  const AdamUniforms block =
      makeAdamUniforms(splats, train, iteration, s.sceneScale, std::max(s.transformSteps, 1u));
  switch (group) {
    case AdamGroup::transforms: {
      compute::Kernel& k = bindAdamUpdateTransforms(s, block);
      return timedOnDevice(c, [&] { launch1D(c, k, splats.transforms.size()); });
    }
    case AdamGroup::sh: {
      compute::Kernel& k = bindAdamUpdateSh(s, block);
      return timedOnDevice(c, [&] { launch1D(c, k, splats.sh.size()); });
    }
    case AdamGroup::opacity: {
      compute::Kernel& k = bindAdamUpdateOpacity(s, block);
      return timedOnDevice(c, [&] { launch1D(c, k, splats.opacity.size()); });
    }
  }
  return 0;
}

std::size_t adamTrafficBytes(const SplatData& splats, AdamGroup group) {
  // Adam reads a value, its gradient and two moments, then writes the value and moments back: 4 +
  // 3 floats, 28 bytes.
  const std::size_t perElement = 7 * sizeof(float);
  switch (group) {
    case AdamGroup::transforms:
      // Adds one 32-bit count per splat: 10,000 splats with 10 floats each give 2,800,000 + 40,000
      // bytes.
      return splats.transforms.size() * perElement + splats.count() * sizeof(std::uint32_t);
    case AdamGroup::sh:
      return splats.sh.size() * perElement;
    case AdamGroup::opacity:
      return splats.opacity.size() * perElement;
  }
  return 0;
}

// A copy reads and writes each byte, so it moves twice the given size; callers comparing against
// Adam traffic pass half of it.
double deviceCopyMs(GpuContext::Impl& s, std::size_t bytes) {
  const compute::Context& c = s.context();
  // Kept for the life of the process, as the engine is.
  static BufferSlot& source = *new BufferSlot;
  static BufferSlot& destination = *new BufferSlot;
  ensureBuffer(c, source, bytes);
  compute::Buffer& target = ensureBuffer(c, destination, bytes);
  return timedOnDevice(c, [&] { compute::copyBytes(c, source.buffer, target, bytes); });
}

}  // namespace orvane::bench
