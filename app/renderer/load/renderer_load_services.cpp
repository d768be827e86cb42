/*
 * Gives a load its device work and its way back to the renderer. Buffers, decode passes and the
 * leaf pass run on the queue passed in, and kernels made on first use stay in the object for later
 * calls. Device allocation and read failures caught here come back as an empty result, while
 * errors of the decode pass itself reach the caller. The renderer is held weakly and locked at the
 * moment of use, so a load can outlast it and its results are then dropped.
 */
#include "app/renderer/load/renderer_load_services.h"

#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/lod/gpu_lod_tree_build.h"
#include "app/renderer/load/splat_decode.h"
#include "app/renderer/splat_renderer.h"
#include "app/renderer/lod/tiny_lod_install.h"
#include "app/shaders/shader_library.h"
#include "app/splat/tiny_lod_leaf_layout.h"
#include "platform/compute/error.h"

namespace nimbrel {

RendererLoadServices::RendererLoadServices(std::weak_ptr<SplatRenderer> renderer, GpuQueue& queue,
                                           const ShaderLibrary& library,
                                           std::function<void(std::function<void()>)> postToMainQueue,
                                           float tinyLodMaxCovariance, CommandRecorder* recorder,
                                           DecodeKernelCache* decodeKernels)
    : renderer_(std::move(renderer)),
      queue_(queue),
      library_(library),
      post_(std::move(postToMainQueue)),
      tinyLodMaxCovariance_(tinyLodMaxCovariance),
      recorder_(recorder),
      decodeKernels_(decodeKernels) {}

// The bytes are stored twice, on the device and in a host vector, so hostBytes() and readBuffer
// answer later without a device read.
std::shared_ptr<GpuBuffer> RendererLoadServices::makeBuffer(std::span<const std::byte> bytes) {
  std::optional<compute::Buffer> device = makeBufferCopying(queue_, bytes, 0, bytes.size(), &cancel);
  if (!device) return nullptr;
  return std::make_shared<DeviceBuffer>(std::move(*device), std::vector<std::byte>(bytes.begin(), bytes.end()));
}

// With no host vector, hostBytes() is null and readBuffer has to fetch the bytes through the
// queue.
std::shared_ptr<GpuBuffer> RendererLoadServices::makeBufferWithoutHostCopy(std::span<const std::byte> bytes) {
  std::optional<compute::Buffer> device = makeBufferCopying(queue_, bytes, 0, bytes.size(), &cancel);
  if (!device) return nullptr;
  return std::make_shared<DeviceBuffer>(std::move(*device), std::nullopt);
}

std::shared_ptr<GpuBuffer> RendererLoadServices::decodeSplatRecords(std::span<const std::byte> records,
                                                                    std::int64_t count) {
  // Must come before the size below: a negative count cast to size_t would ask for an enormous
  // buffer.
  if (count < 1) return nullptr;
  std::optional<compute::Buffer> output;
  try {
    output = makeReadyBuffer(queue_.context(), static_cast<std::size_t>(count) * 32);
  } catch (const compute::ComputeError&) {
    return nullptr;
  }
  if (!decodeSplats_) decodeSplats_ = makeDecodeSplatsPipeline(library_);
  // One device buffer over the records when the device gives one; staged copies otherwise.
  const std::optional<compute::Buffer> input = makeBufferCopying(queue_, records, 0, records.size(), &cancel);
  DecodeSources sources;
  // The pointer refers to the local optional, which therefore has to live until the decode call
  // returns.
  sources.input = input ? &*input : nullptr;
  sources.data = records;
  nimbrel::decodeSplatRecords(*decodeSplats_, queue_, count, *output, sources, 32, recorder_);
  return std::make_shared<DeviceBuffer>(std::move(*output), std::nullopt);
}

std::optional<DecodeDevice> RendererLoadServices::decodeDevice() {
  return DecodeDevice{&queue_, &library_, recorder_, decodeKernels_};
}

std::optional<std::vector<std::byte>> RendererLoadServices::readBuffer(const GpuBuffer& buffer) {
  const auto* device = dynamic_cast<const DeviceBuffer*>(&buffer);
  if (!device) return std::nullopt;
  if (device->host) return device->host;
  std::vector<std::byte> bytes(device->length());
  try {
    if (!bytes.empty()) queue_.read(device->device, bytes.data(), bytes.size());
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
  return bytes;
}

void RendererLoadServices::setOptimizationStateActive(bool active) {
  // The lock and the shutdown check run inside the posted work, since the renderer may go away
  // between posting and running.
  postToMainQueue([this, active] {
    const auto renderer = renderer_.lock();
    if (renderer && !renderer->isShuttingDown()) renderer->setOptimizationStateActive(active);
  });
}

bool RendererLoadServices::buildLodTreeGpu(LoadedScene& scene) {
  return nimbrel::buildLodTreeGpu({queue_, library_, lodBuildPipelines_, recorder_, {}, &cancel}, scene,
                                  enableLodRenderingPath);
}

void RendererLoadServices::buildTinyLodCpu(LoadedScene& scene, float lodBase) {
  nimbrel::buildTinyLodCpu(*this, scene, lodBase, tinyLodMaxCovariance_);
}

std::optional<std::vector<std::byte>> RendererLoadServices::buildTinyLodLeaves(const LoadedScene& scene) {
  const auto* splats = dynamic_cast<const DeviceBuffer*>(scene.splatBuf.get());
  // The upper bound protects the narrowing to 32 bits further down, where 4,294,967,296 splats
  // would become 0; the length check keeps the pass from reading past the splat buffer.
  if (!splats || scene.splatCount < 1 || scene.splatCount > static_cast<std::int64_t>(UINT32_MAX) ||
      splats->length() < static_cast<std::size_t>(scene.splatCount) * sizeof(Splat)) {
    return std::nullopt;
  }
  if (!lodBuildPipelines_.buildTinyLodLeafDataKernel) {
    lodBuildPipelines_.buildTinyLodLeafDataKernel = library_.makeKernel("buildTinyLodLeafData");
  }
  if (!lodBuildPipelines_.buildTinyLodLeafDataKernel) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(scene.splatCount);
  std::vector<std::byte> leaves(std::size_t{n} * NIMBREL_TINY_LOD_LEAF_BYTES);
  try {
    const compute::Buffer records = makeReadyBuffer(queue_.context(), leaves.size());
    compute::Kernel& pass = *lodBuildPipelines_.buildTinyLodLeafDataKernel;
    PassEncoder(queue_, pass, "Build Tiny LOD Leaves", recorder_)
        .buffer(0, splats->device)
        .buffer(1, records)
        .value(2, n)
        .dispatch(n, cappedGroup(pass, n));
    // Waits for the pass and checks it before the read, so a failed pass gives none rather than
    // unwritten leaf bytes.
    if (!queue_.finishAndCheck()) return std::nullopt;
    queue_.read(records, leaves.data(), leaves.size());
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
  return leaves;
}

void RendererLoadServices::notifySceneCapped(std::int64_t fileCount, std::int64_t keptCount) {
  if (const auto renderer = renderer_.lock()) renderer->notifySceneCapped(fileCount, keptCount);
}

void RendererLoadServices::finishLoad(LoadedScene scene) {
  if (const auto renderer = renderer_.lock()) renderer->finishLoad(std::move(scene));
}

void RendererLoadServices::postToMainQueue(std::function<void()> work) {
  // shared_from_this() needs these services to be owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr. Work that captures a bare `this`, as in setOptimizationStateActive, depends
  // on this hold.
  post_([keep = shared_from_this(), work = std::move(work)] { work(); });
}

std::optional<compute::Buffer> takeDeviceBuffer(const std::shared_ptr<GpuBuffer>& buffer) {
  auto* device = dynamic_cast<DeviceBuffer*>(buffer.get());
  if (!device) return std::nullopt;
  // Other holders of the GpuBuffer keep an object whose device buffer has been moved from, though
  // length() still reports the old size, so take it only once nobody else will use it on the
  // device.
  return std::move(device->device);
}

}  // namespace nimbrel
