/*
 * Wraps one kernel object: creation by name, argument setting and work-group queries. Each OpenCL
 * call is checked at once, and a failure becomes a ComputeError that includes the kernel's name.
 */
#include "platform/compute/kernel.h"

#include <utility>

#include "platform/compute/error.h"

namespace compute {

Kernel::Kernel(Program const& program, std::string name)
    : device_(program.clDevice()), name_(std::move(name)) {
  cl_int err = CL_SUCCESS;
  // The result is owned before err is checked; on failure it is null and the Handle releases
  // nothing. The lookup uses name_ because the parameter has already been moved from.
  kernel_ = Handle<cl_kernel, clReleaseKernel>(clCreateKernel(program.clProgram(), name_.c_str(), &err));
  if (err != CL_SUCCESS) throw ComputeError(err, "Missing kernel " + name_);
}

void Kernel::setBuffer(cl_uint index, Buffer const& buffer) {
  // OpenCL expects the address of the cl_mem handle, not the handle itself. The kernel object does
  // not keep the memory alive, so the buffer must still exist at launch.
  cl_mem const mem = buffer.clMem();
  cl_int const err = clSetKernelArg(kernel_.get(), index, sizeof mem, &mem);
  if (err != CL_SUCCESS) {
    throw ComputeError(err, "Failed to set buffer argument " + std::to_string(index) +
                                " of kernel " + name_);
  }
}

void Kernel::setBytes(cl_uint index, void const* data, std::size_t size) {
  // The bytes are copied during the call, so the caller may reuse or destroy data afterwards.
  cl_int const err = clSetKernelArg(kernel_.get(), index, size, data);
  if (err != CL_SUCCESS) {
    throw ComputeError(err, "Failed to set argument " + std::to_string(index) + " (" +
                                std::to_string(size) + " bytes) of kernel " + name_);
  }
}

void Kernel::setLocalMemory(cl_uint index, std::size_t bytes) {
  // A null value with a non-zero size is how OpenCL reserves local memory.
  cl_int const err = clSetKernelArg(kernel_.get(), index, bytes, nullptr);
  if (err != CL_SUCCESS) {
    throw ComputeError(err, "Failed to set local memory argument " + std::to_string(index) + " (" +
                                std::to_string(bytes) + " bytes) of kernel " + name_);
  }
}

std::size_t Kernel::groupInfo(cl_kernel_work_group_info what, char const* label) const {
  std::size_t value = 0;
  cl_int const err =
      clGetKernelWorkGroupInfo(kernel_.get(), device_, what, sizeof value, &value, nullptr);
  if (err != CL_SUCCESS) {
    throw ComputeError(err, std::string("Failed to query the ") + label + " of kernel " + name_);
  }
  return value;
}

std::size_t Kernel::maxGroupSize() const {
  return groupInfo(CL_KERNEL_WORK_GROUP_SIZE, "work-group size");
}

std::size_t Kernel::preferredGroupMultiple() const {
  return groupInfo(CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, "preferred group multiple");
}

}  // namespace compute
