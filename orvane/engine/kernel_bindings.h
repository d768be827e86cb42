// Argument binding of the kernels that more than one caller launches (a stage, the step bench, a
// test), so each kernel's argument order is written once. Each binds the engine's buffers and the
// given block and returns the kernel, ready for its launch.
#pragma once

#include "orvane/engine/gpu_records.h"
#include "orvane/engine/gpu_context_impl.h"
#include "platform/compute/kernel.h"

namespace orvane {

// orvane_raster_tiles_float: projected records, tile lists, uniforms -> renderedImageBuffer and
// the per-splat pixel counts in rasterSplatValues.
compute::Kernel& bindRasterTilesFloat(GpuContext::Impl& engine, const RasterBandParams& band);

// orvane_emit_tile_intersections: projected records -> tilePairBuffer, with its counter and wrap
// flag in tilePairCounterBuffer.
compute::Kernel& bindEmitTileIntersections(GpuContext::Impl& engine);

// The three Adam updates, in place on the parameters and their moments, from this step's gradients.
compute::Kernel& bindAdamUpdateTransforms(GpuContext::Impl& engine, const AdamUniforms& block);
compute::Kernel& bindAdamUpdateSh(GpuContext::Impl& engine, const AdamUniforms& block);
compute::Kernel& bindAdamUpdateOpacity(GpuContext::Impl& engine, const AdamUniforms& block);

}  // namespace orvane
