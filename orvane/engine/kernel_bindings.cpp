/*
 * Sets kernel arguments from the engine's buffer slots, following each kernel's own argument
 * order. The kernel objects belong to the engine and are shared, so binding one again replaces its
 * earlier arguments; launch it before the next bind. Nothing is allocated here: the slots must
 * already have their final size, because growing a slot replaces its buffer while the kernel would
 * still hold the old one.
 */
#include "orvane/engine/kernel_bindings.h"

namespace orvane {
namespace {

// The enum value is the index into pipelines; unlike Impl::kernel() this returns a mutable kernel.
compute::Kernel& kernel(GpuContext::Impl& s, KernelId id) { return s.pipelines[std::size_t(id)]; }

}  // namespace

compute::Kernel& bindRasterTilesFloat(GpuContext::Impl& s, const RasterBandParams& band) {
  compute::Kernel& k = kernel(s, KernelId::rasterTilesFloat);
  k.setBuffer(0, s.projectedBuffer.buffer);
  k.setBuffer(1, s.tileEntryBuffer.buffer);
  k.setBuffer(2, s.tileRangeBuffer.buffer);
  k.setBuffer(3, s.renderedImageBuffer.buffer);
  k.setBuffer(4, s.uniformsBuffer.buffer);
  k.setValue(5, band);
  k.setBuffer(6, s.rasterSplatValues.buffer);
  return k;
}

compute::Kernel& bindEmitTileIntersections(GpuContext::Impl& s) {
  compute::Kernel& k = kernel(s, KernelId::emitTileIntersections);
  k.setBuffer(0, s.projectedBuffer.buffer);
  k.setBuffer(1, s.tilePairBuffer.buffer);
  k.setBuffer(2, s.tilePairCounterBuffer.buffer);
  k.setBuffer(3, s.uniformsBuffer.buffer);
  return k;
}

compute::Kernel& bindAdamUpdateTransforms(GpuContext::Impl& s, const AdamUniforms& block) {
  compute::Kernel& k = kernel(s, KernelId::adamUpdateTransforms);
  k.setBuffer(0, s.transformsBuffer.buffer);
  k.setBuffer(1, s.transformsGradient.buffer);
  k.setBuffer(2, s.transformsMoment1.buffer);
  k.setBuffer(3, s.transformsMoment2.buffer);
  // adamUpdateOpacity changes this same buffer in place, so the order of the two launches matters.
  k.setBuffer(4, s.opacityBuffer.buffer);
  // Filled by the raster kernel, which must therefore have run for this step.
  k.setBuffer(5, s.rasterSplatValues.buffer);
  k.setValue(6, block);
  return k;
}

compute::Kernel& bindAdamUpdateSh(GpuContext::Impl& s, const AdamUniforms& block) {
  compute::Kernel& k = kernel(s, KernelId::adamUpdateSh);
  k.setBuffer(0, s.shBuffer.buffer);
  k.setBuffer(1, s.shGradient.buffer);
  k.setBuffer(2, s.shMoment1.buffer);
  k.setBuffer(3, s.shMoment2.buffer);
  k.setValue(4, block);
  return k;
}

compute::Kernel& bindAdamUpdateOpacity(GpuContext::Impl& s, const AdamUniforms& block) {
  compute::Kernel& k = kernel(s, KernelId::adamUpdateOpacity);
  k.setBuffer(0, s.opacityBuffer.buffer);
  k.setBuffer(1, s.opacityGradient.buffer);
  k.setBuffer(2, s.opacityMoment1.buffer);
  k.setBuffer(3, s.opacityMoment2.buffer);
  k.setValue(4, block);
  return k;
}

}  // namespace orvane
