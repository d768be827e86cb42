// What the GPU file decodes (PLY, SPZ) share: their buffers, made or refused without an
// exception, the wait for committed passes on a failed decode, and the scene's buffers wrapped
// for the loaded scene.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/load/renderer_services.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

// The decode kernels a renderer keeps from one load to the next: a driver may compile a kernel
// object on its first launch (PoCL does, in about half a second), which a new kernel per load
// would pay every time. Used by one load at a time.
class DecodeKernelCache {
 public:
  // The named kernel of `library`, made on first use; null when the library lacks it.
  compute::Kernel* kernel(const ShaderLibrary& library, const std::string& name);

 private:
  std::map<std::string, compute::Kernel> kernels_;
};

// The named decode kernel of the device: the cache's when it has one, else one made into
// `local` for this load. Null when the library is not loaded or lacks the function.
compute::Kernel* decodeKernel(const DecodeDevice& device, const std::string& name,
                              std::optional<compute::Kernel>& local);

// A new zero-filled device buffer of `bytes` (at least 1), ready on every queue; none when the
// device refuses it.
std::optional<compute::Buffer> tryMakeDeviceBuffer(GpuQueue& queue, std::size_t bytes);

// Waits until the passes already committed have run, whatever their outcome: a failed decode
// must not release the bytes they read while they may still run.
void waitForCommittedPasses(GpuQueue& queue) noexcept;

// The device buffer as a scene buffer of the loads.
std::shared_ptr<GpuBuffer> sceneBuffer(compute::Buffer buffer);

}  // namespace nimbrel
