#include "platform/compute/context.h"

#include <utility>

#include "platform/compute/error.h"

namespace compute {
namespace {

[[noreturn]] void throwUnavailable() {
  throw ComputeError(CL_DEVICE_NOT_FOUND, "No OpenCL device available");
}

}  // namespace

Context::Context() {
  if (std::optional<Device> chosen = chooseDevice()) *this = Context(*chosen);
}

Context::Context(Device const& device) {
  cl_int err = CL_SUCCESS;
  cl_context_properties const properties[] = {
      CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(device.platform), 0};
  context_ = Handle<cl_context, clReleaseContext>(
      clCreateContext(properties, 1, &device.id, nullptr, nullptr, &err));
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to create OpenCL context");
  queue_ = Handle<cl_command_queue, clReleaseCommandQueue>(
      clCreateCommandQueue(context_.get(), device.id, 0, &err));
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to create OpenCL command queue");
  device_ = device;
}

Context::Context(Context&& other) noexcept
    : device_(std::exchange(other.device_, std::nullopt)),
      context_(std::move(other.context_)),
      queue_(std::move(other.queue_)) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    queue_ = std::move(other.queue_);  // The queue goes before the context it belongs to.
    context_ = std::move(other.context_);
    device_ = std::exchange(other.device_, std::nullopt);
  }
  return *this;
}

cl_context Context::clContext() const {
  if (!available()) throwUnavailable();
  return context_.get();
}

cl_command_queue Context::clQueue() const {
  if (!available()) throwUnavailable();
  return queue_.get();
}

cl_device_id Context::clDevice() const {
  if (!available()) throwUnavailable();
  return device_->id;
}

void Context::finish() const {
  cl_int const err = clFinish(clQueue());
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to wait for OpenCL commands");
}

}  // namespace compute
