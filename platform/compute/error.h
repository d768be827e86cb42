// Errors of the compute layer: every failing OpenCL call becomes a ComputeError that names the
// operation and the OpenCL error, so a log line says what failed and why without a debugger.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/compute/opencl.h"

namespace compute {

// "CL_INVALID_KERNEL_NAME" for -46; "CL_UNKNOWN_ERROR" for a code no header of ours names.
std::string_view errorName(cl_int code);

// "CL_INVALID_KERNEL_NAME (-46)".
std::string errorText(cl_int code);

class ComputeError : public std::runtime_error {
 public:
  // what() is context + ": " + errorText(code).
  ComputeError(cl_int code, std::string context);
  // what() is context + ": " + description; a failed program build passes its build log here.
  ComputeError(cl_int code, std::string context, std::string description);

  cl_int code() const { return code_; }
  std::string const& context() const { return context_; }
  std::string const& description() const { return description_; }

 private:
  cl_int code_;
  std::string context_;
  std::string description_;
};

}  // namespace compute
