// What the GPU file decodes (PLY, SPZ) share: their buffers, made or refused without an
// exception, the wait for committed passes on a failed decode, and the scene's buffers wrapped
// for the loaded scene.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "app/renderer/gpu_queue.h"
#include "app/renderer/renderer_services.h"
#include "platform/compute/buffer.h"

namespace nimbrel {

// A new zero-filled device buffer of `bytes` (at least 1), ready on every queue; none when the
// device refuses it.
std::optional<compute::Buffer> tryMakeDeviceBuffer(GpuQueue& queue, std::size_t bytes);

// Waits until the passes already committed have run, whatever their outcome: a failed decode
// must not release the bytes they read while they may still run.
void waitForCommittedPasses(GpuQueue& queue) noexcept;

// The device buffer as a scene buffer of the loads.
std::shared_ptr<GpuBuffer> sceneBuffer(compute::Buffer buffer);

}  // namespace nimbrel
