/*
 * Gives one scene load its buffers, record decoding and read-back on the OpenCL device through a
 * queue of its own, and holds the work the load posts until runMainQueue is called. The shader
 * library is kept by reference and must outlive the object.
 */
#include "app/viewers/splat/file_load_services.h"

#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/load/splat_decode.h"
#include "app/tasks/serial_queue.h"

namespace nimbrel {

FileLoadServices::FileLoadServices(const ShaderLibrary& library)
    : library_(library),
      queue_(std::make_unique<GpuQueue>(library.context(), std::make_shared<tasks::SerialQueue>())) {
  enableLodRenderingPath = false;
}

std::shared_ptr<GpuBuffer> FileLoadServices::makeBuffer(std::span<const std::byte> bytes) {
  auto buffer = makeBufferCopying(*queue_, bytes);
  if (!buffer) return nullptr;
  // No CPU copy: the loader reads the few buffers it needs back once, and builds no LOD tree.
  return std::make_shared<DeviceBuffer>(std::move(*buffer), std::nullopt);
}

std::shared_ptr<GpuBuffer> FileLoadServices::decodeSplatRecords(std::span<const std::byte> records,
                                                            std::int64_t count) {
  if (!decodeSplats_) decodeSplats_ = makeDecodeSplatsPipeline(library_);
  // Also keeps a negative count from becoming a huge size in the cast below; 1000 splats take
  // 32000 bytes.
  if (count <= 0) return nullptr;
  auto output = std::make_shared<DeviceBuffer>(
      makeReadyBuffer(queue_->context(), static_cast<std::size_t>(count) * 32), std::nullopt);
  DecodeSources sources;
  sources.data = records;
  // Qualified because the member of the same name hides the free function.
  nimbrel::decodeSplatRecords(*decodeSplats_, *queue_, count, output->device, sources);
  return output;
}

std::optional<std::vector<std::byte>> FileLoadServices::readBuffer(const GpuBuffer& buffer) {
  const auto* device = dynamic_cast<const DeviceBuffer*>(&buffer);
  if (!device) return std::nullopt;
  if (device->host) return device->host;
  std::vector<std::byte> bytes(device->device.size());
  queue_->read(device->device, bytes.data(), bytes.size());
  return bytes;
}

void FileLoadServices::notifySceneCapped(std::int64_t fileCount, std::int64_t) {
  cappedFileCount = fileCount;
}

void FileLoadServices::runMainQueue() {
  while (!mainQueue.empty()) {
    // Taken out before running, because an item may post more work, which would otherwise change
    // the list being walked. With A and B waiting, a C posted by A runs after B.
    auto work = std::move(mainQueue);
    mainQueue.clear();
    for (auto& item : work) item();
  }
}

}  // namespace nimbrel
