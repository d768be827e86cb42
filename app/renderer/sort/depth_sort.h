// The depth sort passes: the sort buffers made after a load, the radix depth sort (keys, then
// four 8-bit passes over DepthIndex records) and the 64-bit key depth sort (keys sorted by
// GpuKeySort, then a fill pass that writes the depth index buffer and counts the visible splats).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app/renderer/camera.h"
#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/sort/radix_sort.h"
#include "app/renderer/renderer_settings.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

// Which depth index buffer the frame draws (read) and which the sort in flight writes.
struct SortState {
  bool isActive = false;
  int writeBufferIndex = 0;
  int readBufferIndex = 1;
};

struct SortBuffers {
  std::optional<std::array<compute::Buffer, 3>> depthIndexBuffers;  // count x 8 bytes each
  std::optional<compute::Buffer> precomputedSplatDataBuffer;         // count x 32 bytes
  std::optional<compute::Buffer> keysBuf;                            // key64: count x 8 bytes
  std::optional<compute::Buffer> sortedKeysBuf;
  std::optional<compute::Buffer> radixHistBuf;    // radix: 1024 x ceil(count / 256) bytes
  std::optional<compute::Buffer> radixOffsetBuf;
  std::optional<compute::Buffer> visibleCountBuf;  // one u32, made by the load's finish
};

// After a load (main thread): three depth index buffers and the precompute buffer, then the
// scratch of the chosen algorithm (key64: key buffers and a sorter when there is none; radix: the
// histogram and offset buffers), then the identity order in all three index buffers. count < 1
// changes nothing; a buffer that cannot be made stays unset.
void setupSortBuffers(GpuQueue& renderQueue, SortBuffers& buffers, std::int64_t count,
                      SortAlgorithm algorithm, std::optional<GpuKeySort>& sorter,
                      const ShaderLibrary& library);

// Record i of each of the three buffers becomes {0, i}; waits for the GPU.
void resetDepthIndexBuffers(GpuQueue& renderQueue, SortBuffers& buffers, std::int64_t count);

// The frame's uniforms with the view looking from `eye` at the camera's orbit centre (rolled by
// cameraRoll, times the scene's model matrix) and `eye` divided by the clamped scene scale.
Uniforms makeSortUniforms(const Uniforms& frame, const CameraState& camera, Vec3 eye);

// The radix depth sort of `count` splats into `write` ("Radix Gen Keys", then the passes), with
// `scratch` as the ping-pong partner.
void encodeRadixDepthSort(GpuQueue& queue, compute::Kernel& genKeys, RadixPipelines& radix,
                          const compute::Buffer& splatBuf, compute::Buffer& write,
                          compute::Buffer& scratch, compute::Buffer& histogram,
                          compute::Buffer& offsets, const Uniforms& uniforms, std::uint32_t count,
                          CommandRecorder* recorder);

// Key64 pass 1: 64-bit keys of every splat ("Generate Keys 64-bit"), sorted into sortedKeys.
void encodeKey64DepthSortPass1(GpuQueue& queue, compute::Kernel& genKeys, GpuKeySort& sorter,
                               const compute::Buffer& splatBuf, compute::Buffer& keys,
                               compute::Buffer& sortedKeys, const Uniforms& uniforms,
                               std::uint32_t count, CommandRecorder* recorder);
// Key64 pass 2: 0 into visibleCount, then "Fill Depth Index": the visible splats' records in key
// order at the front of `write` and their number in visibleCount.
void encodeKey64DepthSortPass2(GpuQueue& queue, compute::Kernel& fill, compute::Buffer& write,
                               const compute::Buffer& sortedKeys, compute::Buffer& visibleCount,
                               std::uint32_t count, CommandRecorder* recorder);

}  // namespace nimbrel
