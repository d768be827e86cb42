// What the scene loads use of the splat renderer: its device buffers, its load settings, the LOD
// builds and the end of a load. A load builds a LoadedScene and hands it to finishLoad on the main
// thread; it writes no renderer field. The renderer implements this; loads and their tests see
// only this surface, so they run without a GPU or a window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/platform/system/memory_statistics.h"
#include "app/renderer/load/loaded_scene.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

class CommandRecorder;
class DecodeKernelCache;

// The rows a CPU stretch of a load handles between two looks at its cancel.
inline constexpr std::size_t kLoadCancelStretch = 65'536;
class GpuQueue;
class ShaderLibrary;

// The device the GPU file decodes (PLY, SPZ) run their passes on: the renderer's load queue, its
// shader library and, in tests, the pass log.
struct DecodeDevice {
  GpuQueue* queue = nullptr;
  const ShaderLibrary* library = nullptr;
  CommandRecorder* recorder = nullptr;
  DecodeKernelCache* kernels = nullptr;  // kept across loads when given
};

// A buffer on the renderer's device. The renderer's implementation owns the device memory.
class GpuBuffer {
 public:
  virtual ~GpuBuffer() = default;
  virtual std::size_t length() const = 0;
  // The bytes as the CPU sees them while the buffer lives (shared storage), or null.
  virtual const std::byte* hostBytes() const { return nullptr; }
};

class SplatRendererServices {
 public:
  virtual ~SplatRendererServices() = default;

  // Load settings, set on the main thread between loads and only read by a load.
  bool enableLodRenderingPath = true;
  bool forceCpuLodBuild = false;
  bool paged = true;  // stream RAD files with a LOD tree page by page
  std::optional<int> radPagedPageLimit;  // at most this many pages when set (see SplatRenderer)
  // The load's cancel (the renderer cancels it when it shuts down). Every load looks at it between
  // its stretches (after the read, before each upload and decode pass, between the LOD build's
  // steps, before the scene is handed over) and then ends with tasks::CancellationError, so a
  // window closed during a load waits for one stretch, not for the whole load.
  tasks::CancelToken cancel;
  void throwIfCancelled() const { cancel.throwIfCancelled(); }

  // Where the memory cap reads the machine's figures; tests put a fixed machine here.
  MemoryStatisticsSource memoryStatistics = systemMemoryStatistics();

  // A new device buffer holding a copy of every byte; none when the device makes none.
  virtual std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> bytes) = 0;
  // The same without keeping a CPU copy, for buffers only the device reads (hostBytes() may be
  // null).
  virtual std::shared_ptr<GpuBuffer> makeBufferWithoutHostCopy(std::span<const std::byte> bytes) {
    return makeBuffer(bytes);
  }
  // Decodes `count` 32-byte .splat records into a new buffer of count Splat records and waits
  // for it; none when the device makes no output buffer. Decode errors pass through.
  virtual std::shared_ptr<GpuBuffer> decodeSplatRecords(std::span<const std::byte> records,
                                                        std::int64_t count) = 0;
  // The device of the GPU file decodes; none when these services have no compute device.
  virtual std::optional<DecodeDevice> decodeDevice() { return std::nullopt; }
  // A CPU-readable copy of the buffer's bytes (a device blit waited for when the buffer is not
  // shared); none when the copy fails.
  virtual std::optional<std::vector<std::byte>> readBuffer(const GpuBuffer& buffer) = 0;
  // The renderer's optimisation state (the viewer's busy notice) around a LOD build.
  virtual void setOptimizationStateActive(bool active) = 0;
  // Runs the GPU LOD tree build over the scene's splats and waits for it; true when the scene has
  // a tree afterwards (its LOD fields set).
  virtual bool buildLodTreeGpu(LoadedScene& scene) = 0;
  // Builds the small LOD tree over the scene's splats with the native CPU code into its LOD fields.
  virtual void buildTinyLodCpu(LoadedScene& scene, float lodBase) = 0;
  // The tiny LOD build's leaf records of the scene's splats (app/splat/tiny_lod_leaf_layout.h),
  // made by the device's "buildTinyLodLeafData" pass and read back; none without that pass or
  // when the device fails.
  virtual std::optional<std::vector<std::byte>> buildTinyLodLeaves(const LoadedScene&) { return std::nullopt; }
  // Tells the viewer that the memory cap cut the scene (its onSceneCapped); main thread only.
  virtual void notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) = 0;
  // Installs the loaded scene, then the renderer's end-of-load work; main thread only.
  virtual void finishLoad(LoadedScene scene) = 0;
  // Runs work later on the main thread, in posting order.
  virtual void postToMainQueue(std::function<void()> work) = 0;

  // The allowed splat count under this machine's memory (see maxSplatsForAvailableMemory).
  std::int64_t maxSplatsForAvailableMemory(std::int64_t requested,
                                           std::uint64_t bytesPerSplat) const;

  // The half-precision SH buffer for shCoefBuf, or none (degree < 1, size mismatch reported on
  // the diagnostic sink, or no buffer from the device).
  std::shared_ptr<GpuBuffer> packSHCoefficients(int degree, std::span<const float> coefficients,
                                                std::int64_t count, bool channelPlanar);
};

}  // namespace nimbrel
