// The scene file loads' renderer surface on the app's OpenCL device, for one load that hands its
// scene on: buffers are the renderer's device buffers, the decodes run on the renderer's GPU
// passes, main-queue work waits in a list until the loader runs it, the finished scene is kept
// and a cap is noted. No LOD builds (the LOD path is off).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/load/renderer_services.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {

class FileLoadServices : public SplatRendererServices {
 public:
  // Throws compute::ComputeError when the library has no device.
  explicit FileLoadServices(const ShaderLibrary& library);

  std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> bytes) override;
  std::shared_ptr<GpuBuffer> decodeSplatRecords(std::span<const std::byte> records,
                                                std::int64_t count) override;
  std::optional<DecodeDevice> decodeDevice() override {
    return DecodeDevice{queue_.get(), &library_, nullptr, &decodeKernels_};
  }
  std::optional<std::vector<std::byte>> readBuffer(const GpuBuffer& buffer) override;
  void setOptimizationStateActive(bool) override {}
  bool buildLodTreeGpu(LoadedScene&) override { return false; }
  void buildTinyLodCpu(LoadedScene&, float) override {}
  void notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) override;
  void finishLoad(LoadedScene scene) override { loaded = std::move(scene); }
  void postToMainQueue(std::function<void()> work) override { mainQueue.push_back(std::move(work)); }

  // Runs the posted work in posting order.
  void runMainQueue();

  GpuQueue& queue() { return *queue_; }
  const ShaderLibrary& library() const { return library_; }

  std::optional<LoadedScene> loaded;
  std::optional<std::int64_t> cappedFileCount;  // the file's splats, when the load capped them
  std::vector<std::function<void()>> mainQueue;

 private:
  const ShaderLibrary& library_;
  std::unique_ptr<GpuQueue> queue_;
  std::optional<compute::Kernel> decodeSplats_;
  DecodeKernelCache decodeKernels_;
};

}  // namespace nimbrel
