// One kernel function of a built program and its arguments. Arguments stay set until changed, so
// a caller sets the unchanging ones once and only the per-launch ones before each launch.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "platform/compute/buffer.h"
#include "platform/compute/handle.h"
#include "platform/compute/program.h"

namespace compute {

class Kernel {
 public:
  Kernel() = default;
  // Throws ComputeError naming the kernel when the program has no such function.
  Kernel(Program const& program, std::string name);

  Kernel(Kernel&&) noexcept = default;
  Kernel& operator=(Kernel&&) noexcept = default;

  std::string const& name() const { return name_; }

  // A global buffer argument (`global T*` in the kernel).
  void setBuffer(cl_uint index, Buffer const& buffer);
  // A by-value parameter block: any trivially copyable struct or scalar whose layout matches the
  // kernel's parameter type (`uint n`, `Params p`).
  template <typename T>
    requires(std::is_trivially_copyable_v<T> && !std::is_same_v<T, Buffer>)
  void setValue(cl_uint index, T const& value) {
    setBytes(index, &value, sizeof value);
  }
  void setBytes(cl_uint index, void const* data, std::size_t size);
  // A `local T*` argument of `bytes` bytes per work-group.
  void setLocalMemory(cl_uint index, std::size_t bytes);

  // The largest work-group this kernel can run with on the device.
  std::size_t maxGroupSize() const;
  // The group-size multiple the device runs best with (the SIMD width on a GPU).
  std::size_t preferredGroupMultiple() const;

  cl_kernel clKernel() const { return kernel_.get(); }

 private:
  std::size_t groupInfo(cl_kernel_work_group_info what, char const* label) const;

  Handle<cl_kernel, clReleaseKernel> kernel_;
  cl_device_id device_ = nullptr;
  std::string name_;
};

}  // namespace compute
