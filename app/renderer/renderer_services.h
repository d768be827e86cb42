// What the scene readers use of the splat renderer: its device buffers, the scene fields they
// fill, the LOD builds and the end of a load. The renderer implements this; readers and their
// tests see only this surface, so they run without a GPU or a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "app/platform/system/memory_statistics.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

// A buffer on the renderer's device. The renderer's implementation owns the device memory.
class GpuBuffer {
 public:
  virtual ~GpuBuffer() = default;
  virtual std::size_t length() const = 0;
};

class SplatRendererServices {
 public:
  virtual ~SplatRendererServices() = default;

  // Scene fields. The renderer's scene load clears the three LOD fields before a format's load.
  bool enableLodRenderingPath = true;
  bool forceCpuLodBuild = false;
  std::int64_t splatCount = 0;
  std::shared_ptr<GpuBuffer> splatBuf;   // Splat records
  int shDegree = 0;                      // 0 .. 3, 0 = no SH
  std::shared_ptr<GpuBuffer> shCoefBuf;  // per splat (shDegree + 1)^2 - 1 RGB half triples
  bool hasLodTree = false;
  std::shared_ptr<GpuBuffer> lodNodesBuf;
  const CompactLodNode* lodCompactNodesPtr = nullptr;
  // (splats in the file, splats that will be shown); called on the main queue.
  std::function<void(std::int64_t, std::int64_t)> onSceneCapped;

  // Where the memory cap reads the machine's figures; tests put a fixed machine here.
  MemoryStatisticsSource memoryStatistics = systemMemoryStatistics();

  // A new device buffer holding a copy of every byte; none when the device makes none.
  virtual std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> bytes) = 0;
  // Runs the GPU LOD tree build over splatCount / splatBuf and waits for it; true when a tree
  // exists afterwards.
  virtual bool buildLodTreeGpu() = 0;
  // Builds and installs the small LOD tree over the current splats with the native CPU code.
  virtual void buildTinyLodCpu(float lodBase) = 0;
  // The renderer's end-of-load work; main thread only.
  virtual void finishLoad(std::int64_t newSplatCount) = 0;
  // Runs work later on the main thread, in posting order.
  virtual void postToMainQueue(std::function<void()> work) = 0;

  // The allowed splat count under this machine's memory (see maxSplatsForAvailableMemory).
  std::int64_t maxSplatsForAvailableMemory(std::int64_t requested,
                                           std::uint64_t bytesPerSplat) const;

  // The half-precision SH buffer for shCoefBuf, or none (degree < 1, size mismatch reported on
  // standard output, or no buffer from the device).
  std::shared_ptr<GpuBuffer> packSHCoefficients(int degree, std::span<const float> coefficients,
                                                std::int64_t count, bool channelPlanar);
};

}  // namespace nimbrel
