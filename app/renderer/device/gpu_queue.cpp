/*
 * Wraps an OpenCL queue and turns its error codes into ComputeError. Launches and copies are only
 * enqueued, while reads and writes block until their bytes have moved. A PassEncoder sets the
 * arguments on the kernel, then dispatch launches it and logs the pass if there is a recorder.
 * Completion work goes from a marker's callback to the serial completion thread.
 */
#include "app/renderer/device/gpu_queue.h"

#include <algorithm>

#include "app/tasks/serial_queue.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

void check(cl_int err, const std::string& what) {
  if (err != CL_SUCCESS) throw compute::ComputeError(err, what);
}

// The completion thread is held weakly: when its owner has ended it, the handler is dropped, and
// the driver's thread never ends up joining it.
struct CompletionHandoff {
  std::weak_ptr<tasks::SerialQueue> thread;
  std::function<void(bool)> done;
};

void CL_CALLBACK completed(cl_event event, cl_int status, void* data) {
  // Only hand over: the handler may block on the queue, which a CL callback must not.
  std::unique_ptr<CompletionHandoff> handoff(static_cast<CompletionHandoff*>(data));
  // Drops the reference that came with the marker; once the callback is registered, nothing else
  // releases it.
  clReleaseEvent(event);
  // A command that ended abnormally reports a negative error code here instead of CL_COMPLETE.
  const bool ok = status == CL_COMPLETE;
  if (const auto thread = handoff->thread.lock()) {
    thread->submit([done = std::move(handoff->done), ok] { done(ok); }, nullptr);
  }
}

}  // namespace

// Only a pointer to the context is kept, so the context must outlive the queue.
GpuQueue::GpuQueue(const compute::Context& context,
                   std::shared_ptr<tasks::SerialQueue> completionThread)
    : context_(&context), completionThread_(std::move(completionThread)) {
  cl_int err = CL_SUCCESS;
  queue_ = compute::Handle<cl_command_queue, clReleaseCommandQueue>(
      clCreateCommandQueue(context.clContext(), context.clDevice(), 0, &err));
  check(err, "Failed to create a command queue");
}

GpuQueue::~GpuQueue() {
  // Calls clFinish directly, since finish() can throw and an exception leaving a destructor ends
  // the program.
  if (queue_) clFinish(queue_.get());
}

void GpuQueue::launch(const compute::Kernel& kernel, std::size_t items, std::size_t group) {
  if (items == 0) return;
  group = std::max<std::size_t>(group, 1);
  // 1000 items in groups of 64 become 1024, so the kernel must itself skip the last 24.
  const std::size_t global = (items + group - 1) / group * group;
  check(clEnqueueNDRangeKernel(queue_.get(), kernel.clKernel(), 1, nullptr, &global, &group, 0,
                               nullptr, nullptr),
        "Failed to launch kernel " + kernel.name());
}

void GpuQueue::copy(const compute::Buffer& source, compute::Buffer& destination, std::size_t bytes,
                    std::size_t sourceOffset, std::size_t destinationOffset) {
  // OpenCL rejects a copy of zero bytes, which check would turn into an exception.
  if (bytes == 0) return;
  check(clEnqueueCopyBuffer(queue_.get(), source.clMem(), destination.clMem(), sourceOffset,
                            destinationOffset, bytes, 0, nullptr, nullptr),
        "Failed to copy a buffer");
}

void GpuQueue::write(compute::Buffer& buffer, const void* data, std::size_t bytes,
                     std::size_t offset) {
  // An empty vector may hand over a null pointer, so zero bytes stop here.
  if (bytes == 0) return;
  check(clEnqueueWriteBuffer(queue_.get(), buffer.clMem(), CL_TRUE, offset, bytes, data, 0,
                             nullptr, nullptr),
        "Failed to write a buffer");
}

void GpuQueue::read(const compute::Buffer& buffer, void* data, std::size_t bytes,
                    std::size_t offset) {
  if (bytes == 0) return;
  check(clEnqueueReadBuffer(queue_.get(), buffer.clMem(), CL_TRUE, offset, bytes, data, 0,
                            nullptr, nullptr),
        "Failed to read a buffer");
}

void GpuQueue::finish() { check(clFinish(queue_.get()), "Failed to wait for a command queue"); }

bool GpuQueue::finishAndCheck() {
  // With an empty wait list the marker completes only after all earlier commands, so its status
  // can be asked for on their behalf.
  cl_event marker = nullptr;
  check(clEnqueueMarkerWithWaitList(queue_.get(), 0, nullptr, &marker), "Failed to enqueue a marker");
  const cl_int waited = clWaitForEvents(1, &marker);
  cl_int status = CL_COMPLETE;
  const cl_int asked = clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
  // Released before finish(), which may throw and would then leak the marker.
  clReleaseEvent(marker);
  finish();
  return waited == CL_SUCCESS && asked == CL_SUCCESS && status == CL_COMPLETE;
}

void GpuQueue::onCompletion(std::function<void(bool ok)> done) {
  cl_event marker = nullptr;
  check(clEnqueueMarkerWithWaitList(queue_.get(), 0, nullptr, &marker), "Failed to enqueue a marker");
  auto handoff = std::make_unique<CompletionHandoff>(CompletionHandoff{completionThread_, std::move(done)});
  // The callback may run, and delete the handoff, before this call returns. The unique_ptr
  // therefore keeps ownership only for the failure path, and after success nothing here may touch
  // the object.
  const cl_int err = clSetEventCallback(marker, CL_COMPLETE, completed, handoff.get());
  if (err != CL_SUCCESS) {
    clReleaseEvent(marker);
    check(err, "Failed to set a completion callback");
  }
  handoff.release();  // the callback owns it now
  // Without a flush the marker could stay unsubmitted, and `done` would wait until something else
  // pushed the queue on.
  clFlush(queue_.get());
}

compute::Buffer makeReadyBuffer(const compute::Context& context, std::size_t bytes) {
  compute::Buffer buffer(context, bytes);
  // Separate queues have no order between them, so the wait has to happen here.
  context.finish();
  return buffer;
}

PassEncoder::PassEncoder(GpuQueue& queue, compute::Kernel& kernel, std::string label,
                         CommandRecorder* recorder)
    : queue_(queue), kernel_(kernel), recorder_(recorder) {
  record_.label = std::move(label);
  record_.function = kernel.name();
}

PassEncoder& PassEncoder::buffer(unsigned index, const compute::Buffer& buffer) {
  kernel_.setBuffer(index, buffer);
  return *this;
}

PassEncoder& PassEncoder::buffer(unsigned index, const compute::Buffer& buffer, std::size_t offset) {
  // Offset 0 binds the buffer itself and leaves no bufferOffsets entry in the record.
  if (offset == 0) return this->buffer(index, buffer);
  // The region runs to the buffer's end: offset 256 of 1024 bytes leaves 768. The offset must be
  // smaller than the buffer.
  cl_buffer_region region{offset, buffer.size() - offset};
  cl_int err = CL_SUCCESS;
  cl_mem sub = clCreateSubBuffer(buffer.clMem(), CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION,
                                 &region, &err);
  check(err, "Failed to bind a buffer at an offset for " + kernel_.name());
  // Setting a kernel argument does not retain the memory object, so the encoder holds the
  // sub-buffer and must live until dispatch. OpenCL then keeps it until the enqueued work has
  // finished.
  subBuffers_.emplace_back(sub);
  kernel_.setBytes(index, &sub, sizeof sub);
  record_.bufferOffsets[index] = offset;
  return *this;
}

PassEncoder& PassEncoder::local(unsigned index, std::size_t bytes) {
  kernel_.setLocalMemory(index, bytes);
  return *this;
}

void PassEncoder::dispatch(std::size_t threads, std::size_t group) {
  record_.threads = threads;
  record_.group = group;
  queue_.launch(kernel_, threads, group);
  // Recorded after the launch, so a launch that throws is not logged, whereas a pass of zero
  // threads is logged though nothing ran.
  if (recorder_) recorder_->record(record_);
}

void PassEncoder::dispatchGroups(std::size_t groups, std::size_t group) {
  // The product is a multiple of the group, so launch has nothing to round up: 3 groups of 64 stay
  // 192.
  dispatch(groups * group, group);
}

std::size_t cappedGroup(const compute::Kernel& kernel, std::size_t n) {
  // The outer limit matters for n = 0, which would otherwise yield a group of zero.
  return std::max<std::size_t>(1, std::min(kernel.maxGroupSize(), n));
}

}  // namespace nimbrel
