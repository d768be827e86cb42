// One in-order command queue of the renderer on the shader library's context (the renderer has
// two: loads and frames, and sort work), with the pass encoder its GPU passes go through.
//
// Completion: onCompletion hands the driver's callback to a thread of ours at once (blocking CL
// calls inside a CL callback are undefined), where the handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "app/renderer/device/command_recorder.h"
#include "platform/compute/buffer.h"
#include "platform/compute/context.h"
#include "platform/compute/handle.h"
#include "platform/compute/kernel.h"

namespace nimbrel::tasks {
class SerialQueue;
}

namespace nimbrel {

class GpuQueue {
 public:
  // A new queue; throws compute::ComputeError when the driver makes none.
  GpuQueue(const compute::Context& context, std::shared_ptr<tasks::SerialQueue> completionThread);
  ~GpuQueue();
  GpuQueue(const GpuQueue&) = delete;
  GpuQueue& operator=(const GpuQueue&) = delete;

  const compute::Context& context() const { return *context_; }
  cl_command_queue clQueue() const { return queue_.get(); }

  // `items` work-items in groups of `group` (rounded up; the kernel gets the true count itself).
  void launch(const compute::Kernel& kernel, std::size_t items, std::size_t group);
  void copy(const compute::Buffer& source, compute::Buffer& destination, std::size_t bytes,
            std::size_t sourceOffset = 0, std::size_t destinationOffset = 0);
  // Blocking transfers: a read also waits for everything enqueued before it.
  void write(compute::Buffer& buffer, const void* data, std::size_t bytes, std::size_t offset = 0);
  void read(const compute::Buffer& buffer, void* data, std::size_t bytes, std::size_t offset = 0);
  void finish();
  // Waits for everything enqueued so far; false when the driver reports that some of it failed
  // (throws compute::ComputeError when it cannot wait at all).
  bool finishAndCheck();
  // Runs `done` on the completion thread once everything enqueued so far has completed (with
  // false when the driver reported a failure of that work).
  void onCompletion(std::function<void(bool ok)> done);

 private:
  const compute::Context* context_;
  compute::Handle<cl_command_queue, clReleaseCommandQueue> queue_;
  std::shared_ptr<tasks::SerialQueue> completionThread_;
};

// A buffer made on `context` whose initial fill has completed, so any queue may use it at once.
compute::Buffer makeReadyBuffer(const compute::Context& context, std::size_t bytes);

// Sets a pass's arguments, records them, and dispatches it.
class PassEncoder {
 public:
  PassEncoder(GpuQueue& queue, compute::Kernel& kernel, std::string label,
              CommandRecorder* recorder);

  PassEncoder& buffer(unsigned index, const compute::Buffer& buffer);
  // The buffer from a byte offset (a sub-buffer; the offset must suit the device's alignment).
  PassEncoder& buffer(unsigned index, const compute::Buffer& buffer, std::size_t offset);
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  PassEncoder& value(unsigned index, const T& v) {
    kernel_.setValue(index, v);
    if constexpr (sizeof(T) <= sizeof(std::uint64_t)) {
      std::uint64_t bits = 0;
      __builtin_memcpy(&bits, &v, sizeof(T));
      record_.values[index] = bits;
    }
    return *this;
  }
  PassEncoder& local(unsigned index, std::size_t bytes);
  // Launches `threads` work-items in groups of `group` and records the pass.
  void dispatch(std::size_t threads, std::size_t group);
  // Exactly `groups` x `group` work-items.
  void dispatchGroups(std::size_t groups, std::size_t group);

 private:
  GpuQueue& queue_;
  compute::Kernel& kernel_;
  CommandRecorder* recorder_;
  RecordedPass record_;
  std::vector<compute::Handle<cl_mem, clReleaseMemObject>> subBuffers_;
};

// min(kernel's largest group, n), at least 1: the "capped" threadgroup width.
std::size_t cappedGroup(const compute::Kernel& kernel, std::size_t n);

}  // namespace nimbrel
