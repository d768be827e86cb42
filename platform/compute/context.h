// Owner of the OpenCL context and its one in-order command queue. Every buffer, program and launch
// of a program goes through one Context; commands run in the order they were enqueued, so a
// blocking read sees the results of every launch enqueued before it.
#pragma once

#include <optional>

#include "platform/compute/device.h"
#include "platform/compute/handle.h"

namespace compute {

class Context {
 public:
  // Uses chooseDevice(); without a device the context exists but is unavailable.
  Context();
  // Throws ComputeError when the driver refuses to create the context or its queue.
  explicit Context(Device const& device);

  // A moved-from context is unavailable.
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;

  bool available() const { return device_.has_value(); }
  std::optional<Device> const& device() const { return device_; }

  // The raw objects, for the wrappers of this layer; on an unavailable context they throw a
  // ComputeError instead of handing a null object to the driver.
  cl_context clContext() const;
  cl_command_queue clQueue() const;
  cl_device_id clDevice() const;

  // Waits until every enqueued command has completed.
  void finish() const;

 private:
  std::optional<Device> device_;
  Handle<cl_context, clReleaseContext> context_;
  Handle<cl_command_queue, clReleaseCommandQueue> queue_;
};

}  // namespace compute
