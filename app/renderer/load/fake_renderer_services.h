// A renderer stand-in for load tests: buffers are byte arrays, LOD builds, cap notices and
// finish-load are recorded, the installed scene is kept, and main-queue work waits in a list
// until the test runs it.
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

class FakeGpuBuffer : public GpuBuffer {
 public:
  explicit FakeGpuBuffer(std::vector<std::byte> bytes) : bytes(std::move(bytes)) {}
  std::size_t length() const override { return bytes.size(); }
  const std::byte* hostBytes() const override { return bytes.data(); }
  std::vector<std::byte> bytes;
};

class FakeRendererServices : public SplatRendererServices {
 public:
  FakeRendererServices() {
    memoryStatistics.physicalMemoryBytes = [] { return std::uint64_t{16} << 30; };
    memoryStatistics.freeAndInactiveBytes = [] {
      return std::optional<std::uint64_t>(std::uint64_t{12} << 30);
    };
  }

  std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> data) override {
    ++buffersMade;
    if (refuseBuffers) return nullptr;
    return std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(data.begin(), data.end()));
  }
  // The "decoded" buffer holds the encoded records as given, so tests see which records and in
  // which order a load decoded.
  std::shared_ptr<GpuBuffer> decodeSplatRecords(std::span<const std::byte> records,
                                                std::int64_t count) override {
    calls.push_back("decodeSplatRecords " + std::to_string(count));
    if (refuseBuffers) return nullptr;
    return std::make_shared<FakeGpuBuffer>(std::vector<std::byte>(records.begin(), records.end()));
  }
  std::optional<std::vector<std::byte>> readBuffer(const GpuBuffer& buffer) override {
    if (refuseReads) return std::nullopt;
    return static_cast<const FakeGpuBuffer&>(buffer).bytes;
  }
  void setOptimizationStateActive(bool active) override {
    calls.push_back(active ? "optimization on" : "optimization off");
  }
  bool buildLodTreeGpu(LoadedScene&) override {
    calls.push_back("buildLodTreeGpu");
    return gpuLodBuildSucceeds;
  }
  void buildTinyLodCpu(LoadedScene&, float lodBase) override {
    calls.push_back("buildTinyLodCpu " + std::to_string(lodBase));
  }
  // The device's leaf pass, when a test gives one.
  std::optional<std::vector<std::byte>> buildTinyLodLeaves(const LoadedScene& loaded) override {
    if (!leafPass) return std::nullopt;
    calls.push_back("buildTinyLodLeaves");
    return leafPass(loaded);
  }
  void notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) override {
    notices.push_back({fileCount, keptCount});
  }
  void finishLoad(LoadedScene loaded) override {
    calls.push_back("finishLoad " + std::to_string(loaded.splatCount));
    scene = std::move(loaded);
  }
  void postToMainQueue(std::function<void()> work) override {
    mainQueue.push_back(std::move(work));
  }

  // Runs the posted work in order, including work posted meanwhile.
  void drainMainQueue() {
    for (std::size_t i = 0; i < mainQueue.size(); ++i) mainQueue[i]();
    mainQueue.clear();
  }

  template <typename T>
  static std::vector<T> contents(const std::shared_ptr<GpuBuffer>& buffer) {
    const auto& bytes = static_cast<const FakeGpuBuffer&>(*buffer).bytes;
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
  }

  bool refuseBuffers = false;
  bool refuseReads = false;
  bool gpuLodBuildSucceeds = true;
  std::function<std::optional<std::vector<std::byte>>(const LoadedScene&)> leafPass;
  int buffersMade = 0;
  std::vector<std::string> calls;
  std::vector<SceneCap> notices;
  LoadedScene scene;  // the scene the last finishLoad installed
  std::vector<std::function<void()>> mainQueue;
};

}  // namespace nimbrel
