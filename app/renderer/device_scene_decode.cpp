/*
 * Turns a refused device buffer into an empty optional, waits out submitted work without throwing,
 * and wraps finished buffers for the scene.
 */
#include "app/renderer/device_scene_decode.h"

#include <algorithm>

#include "app/renderer/renderer_load_services.h"
#include "platform/compute/error.h"

namespace nimbrel {

std::optional<compute::Buffer> tryMakeDeviceBuffer(GpuQueue& queue, std::size_t bytes) {
  try {
    // OpenCL rejects zero-sized buffers, so 0 becomes 1; exceptions other than ComputeError still
    // pass through.
    return makeReadyBuffer(queue.context(), std::max<std::size_t>(bytes, 1));
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
}

void waitForCommittedPasses(GpuQueue& queue) noexcept {
  try {
    queue.finish();
  } catch (...) {
    // The decode fails anyway; its own error is the one reported.
  }
}

std::shared_ptr<GpuBuffer> sceneBuffer(compute::Buffer buffer) {
  return std::make_shared<DeviceBuffer>(std::move(buffer), std::nullopt);
}

}  // namespace nimbrel
