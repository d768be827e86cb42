// The engine's state: device objects, kernels, persistent buffers, the cached model shape and the
// flags through which the host and the GPU copy of the model hand over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane/engine/kernel_table.h"
#include "orvane/engine/gpu_context.h"
#include "platform/compute/buffer.h"
#include "platform/compute/context.h"
#include "platform/compute/kernel.h"
#include "platform/compute/program.h"

namespace orvane {

struct BufferSlot {
  compute::Buffer buffer;  // none until first use
  std::size_t capacity = 0;
};

// Members are destroyed in reverse order: buffers first, then kernels, program, queue and device.
struct GpuContext::Impl {
  // Device, context and the one in-order queue; no device when the machine has none.
  std::optional<compute::Context> device;
  compute::Program library;
  std::array<compute::Kernel, kKernelCount> pipelines;
  RenderStats renderStats;

  BufferSlot transformsBuffer, shBuffer, opacityBuffer;
  BufferSlot transformsMoment1, transformsMoment2, shMoment1, shMoment2, opacityMoment1,
      opacityMoment2;
  BufferSlot projectedBuffer, visibleCounterBuffer, targetImageBuffer;
  BufferSlot tilePairBuffer, tilePairCounterBuffer, tilePairScratchBuffer, radixHistogramBuffer;
  BufferSlot tileEntryBuffer, tileRangeBuffer;
  BufferSlot renderedImageBuffer, imageGradientBuffer, validationGradientBuffer;
  BufferSlot ssimMomentsA, ssimMomentsB, ssimBlurHA, ssimBlurHB, ssimBlurA, ssimBlurB, ssimPartials;
  BufferSlot rasterSplatValues, visibleGradientBuffer;
  BufferSlot transformsGradient, shGradient, opacityGradient, backwardSplatValues;
  std::array<BufferSlot, 3> refineStatBuffers;  // refineGrad, refineVisible, refineScreenSize
  BufferSlot lossAccumulatorBuffer, validationLossBuffer;
  BufferSlot uniformsBuffer, lossUniformsBuffer;

  std::uint32_t cachedSplatCount = 0;
  std::uint32_t cachedShDegree = 0xFFFFFFFFu;
  std::uint64_t cachedTransformBytes = 0, cachedShBytes = 0, cachedOpacityBytes = 0;

  bool parametersDirty = true;
  bool optimizerResetPending = true;
  bool statsUploadPending = true;
  bool parametersOnGpuNewer = false;
  bool statsOnGpuNewer = false;

  std::uint32_t transformSteps = 0, shSteps = 0, opacitySteps = 0;

  float sceneScale = 0;
  std::uint32_t sceneScaleCount = 0;

  // Most tile pairs a step may hold (640 MB): the bound of the GPU pair capacity and of the host
  // rebuild. Tests lower them to reach the overflow paths without allocating that much.
  std::uint64_t maxTilePairCapacity = 80000000;
  std::uint64_t maxHostTilePairs = 80000000;

  const compute::Context& context() const { return *device; }
  // Some strategies default by the kind of device (a CPU device favours host sorts and plain passes).
  compute::DeviceType deviceType() const { return device->device()->type; }
  const compute::Kernel& kernel(KernelId id) const { return pipelines[std::size_t(id)]; }
};

// The slot's buffer, at least max(length, 1) bytes. A slot that is too small gets a new buffer of
// exactly that size (contents not carried over); a slot never shrinks. Throws
// "Failed to allocate OpenCL training buffer".
compute::Buffer& ensureBuffer(const compute::Context& context, BufferSlot& slot, std::size_t length);

// ensureBuffer, then copies `length` bytes to the start (nothing for null or 0 bytes).
compute::Buffer& uploadBuffer(const compute::Context& context, BufferSlot& slot, const void* bytes,
                              std::size_t length);

}  // namespace orvane
