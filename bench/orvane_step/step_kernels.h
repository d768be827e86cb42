// Single kernels of a training step launched again on the buffers the last step left, and a plain
// device copy to compare them with. Each call waits for the device and returns milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/core/config.h"
#include "orvane/core/types.h"
#include "orvane/engine/gpu_context_impl.h"

namespace orvane::bench {

// The forward float raster over the last step's tile lists, exactly as the step launches it. It
// adds to the per-splat pixel counts again, which the next step clears.
double rasterForwardAloneMs(GpuContext::Impl& engine, std::uint32_t width, std::uint32_t height);

enum class AdamGroup { transforms, sh, opacity };

// One Adam update of a parameter group with the last step's gradients (the parameters move on).
double adamKernelMs(GpuContext::Impl& engine, const SplatData& splats, const TrainConfig& train,
                    std::uint32_t iteration, AdamGroup group);

// Bytes an update of the group moves when every element is updated: parameter, gradient and two
// moments read, parameter and moments written (and the per-splat pixel count of the transforms).
std::size_t adamTrafficBytes(const SplatData& splats, AdamGroup group);

// Copies `bytes` between two device buffers of the engine's context (reads and writes `bytes`).
double deviceCopyMs(GpuContext::Impl& engine, std::size_t bytes);

}  // namespace orvane::bench
