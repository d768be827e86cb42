/*
 * Supplies a file decode with its kernels and buffers. decodeKernel takes a kernel from the
 * device's cache when there is one, else makes it in the caller's optional. A missing kernel or
 * refused buffer comes back empty, leaving the error to the caller.
 */
#include "app/renderer/load/device_scene_decode.h"

#include <algorithm>

#include "app/renderer/load/renderer_load_services.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/error.h"

namespace nimbrel {

compute::Kernel* DecodeKernelCache::kernel(const ShaderLibrary& library, const std::string& name) {
  // The key is the name alone and a hit ignores `library`, so keep one cache per library.
  if (const auto found = kernels_.find(name); found != kernels_.end()) return &found->second;
  std::optional<compute::Kernel> made = library.makeKernel(name);
  if (!made) return nullptr;
  // Map entries never move, so earlier pointers survive later insertions.
  return &kernels_.emplace(name, std::move(*made)).first->second;
}

compute::Kernel* decodeKernel(const DecodeDevice& device, const std::string& name,
                              std::optional<compute::Kernel>& local) {
  if (!device.library->isLoaded() || !device.library->hasDevice()) return nullptr;
  if (device.kernels) return device.kernels->kernel(*device.library, name);
  local = device.library->makeKernel(name);
  // Points into `local`, which must outlive the kernel's use.
  return local ? &*local : nullptr;
}

std::optional<compute::Buffer> tryMakeDeviceBuffer(GpuQueue& queue, std::size_t bytes) {
  try {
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
