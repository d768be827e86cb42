// A program compiled at run time from OpenCL C source for the context's device. Warnings are
// errors: a kernel source must compile without any diagnostic, and a failed build reports the
// compiler's own log.
#pragma once

#include <string_view>

#include "platform/compute/context.h"
#include "platform/compute/handle.h"

namespace compute {

class Program {
 public:
  Program() = default;
  // Builds with "-Werror" followed by `options` (e.g. "-DTILE=16"). Throws ComputeError: a failed
  // build has the build log as its description(). Options that make isfinite unreliable
  // (-cl-fast-relaxed-math, -cl-finite-math-only) are refused with CL_INVALID_BUILD_OPTIONS.
  Program(Context const& context, std::string_view source, std::string_view options = {});

  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;

  cl_program clProgram() const { return program_.get(); }
  cl_device_id clDevice() const { return device_; }

 private:
  Handle<cl_program, clReleaseProgram> program_;
  cl_device_id device_ = nullptr;  // root devices are not reference counted
};

}  // namespace compute
