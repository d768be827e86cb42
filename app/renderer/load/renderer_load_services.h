// The load task's view of a SplatRenderer: device buffers on the renderer's load queue, the
// .splat decode, the tiny LOD build, and every hop to the main thread. The load task touches no
// renderer field: it reads the settings copied here when the load started and reaches the
// renderer only through work posted to the main thread, which finds it through a weak pointer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/device/renderer_pipelines.h"
#include "app/renderer/load/renderer_services.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;
class SplatRenderer;

// A device buffer as the loads see it, with the CPU copy of its bytes when it was made from host
// bytes (the LOD nodes are cut on the CPU from that copy).
class DeviceBuffer : public GpuBuffer {
 public:
  DeviceBuffer(compute::Buffer device, std::optional<std::vector<std::byte>> host)
      : device(std::move(device)), host(std::move(host)) {}
  std::size_t length() const override { return length_; }
  const std::byte* hostBytes() const override { return host ? host->data() : nullptr; }

  compute::Buffer device;
  std::optional<std::vector<std::byte>> host;

 private:
  std::size_t length_ = device.size();
};

class RendererLoadServices : public SplatRendererServices,
                             public std::enable_shared_from_this<RendererLoadServices> {
 public:
  // `queue` and `library` outlive the load (the renderer joins its load before releasing them).
  RendererLoadServices(std::weak_ptr<SplatRenderer> renderer, GpuQueue& queue, const ShaderLibrary& library,
                       std::function<void(std::function<void()>)> postToMainQueue, float tinyLodMaxCovariance,
                       CommandRecorder* recorder, DecodeKernelCache* decodeKernels = nullptr);

  std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> bytes) override;
  std::shared_ptr<GpuBuffer> makeBufferWithoutHostCopy(std::span<const std::byte> bytes) override;
  std::shared_ptr<GpuBuffer> decodeSplatRecords(std::span<const std::byte> records, std::int64_t count) override;
  std::optional<DecodeDevice> decodeDevice() override;
  std::optional<std::vector<std::byte>> readBuffer(const GpuBuffer& buffer) override;
  void setOptimizationStateActive(bool active) override;
  bool buildLodTreeGpu(LoadedScene& scene) override;
  void buildTinyLodCpu(LoadedScene& scene, float lodBase) override;
  std::optional<std::vector<std::byte>> buildTinyLodLeaves(const LoadedScene& scene) override;
  void notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) override;
  void finishLoad(LoadedScene scene) override;
  // The work keeps these services alive until it has run.
  void postToMainQueue(std::function<void()> work) override;

 private:
  std::weak_ptr<SplatRenderer> renderer_;
  GpuQueue& queue_;
  const ShaderLibrary& library_;
  std::function<void(std::function<void()>)> post_;
  float tinyLodMaxCovariance_;
  CommandRecorder* recorder_;
  DecodeKernelCache* decodeKernels_;
  std::optional<compute::Kernel> decodeSplats_;
  LodPipelines lodBuildPipelines_;  // the GPU tree build's, apart from the sort queue's
};

// The device buffer of a buffer these services made, moved out; none for another kind of buffer.
std::optional<compute::Buffer> takeDeviceBuffer(const std::shared_ptr<GpuBuffer>& buffer);

}  // namespace nimbrel
