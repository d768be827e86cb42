#include "platform/compute/program.h"

#include <sstream>
#include <string>

#include "platform/compute/error.h"

namespace compute {
namespace {

// Some drivers (PoCL among them) accept no -W option but -Werror and -w, so the unused-variable
// class of warnings a clang-based compiler would otherwise keep quiet about is switched on in the
// source itself. `#line 1` keeps the diagnostics' line numbers those of the caller's source.
constexpr std::string_view kPrelude =
    "#if defined(__clang__)\n"
    "#pragma clang diagnostic error \"-Wall\"\n"
    "#endif\n"
    "#line 1\n";

void refuseUnsafeOptions(std::string_view options) {
  std::istringstream words{std::string(options)};
  for (std::string word; words >> word;) {
    if (word == "-cl-fast-relaxed-math" || word == "-cl-finite-math-only") {
      throw ComputeError(CL_INVALID_BUILD_OPTIONS,
                         "Refusing build option " + word + " (kernels rely on isfinite)");
    }
  }
}

std::string buildLog(cl_program program, cl_device_id device) {
  size_t size = 0;
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
          CL_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string log(size, '\0');
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) !=
      CL_SUCCESS) {
    return {};
  }
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n' || log.back() == ' ')) {
    log.pop_back();
  }
  return log;
}

}  // namespace

Program::Program(Context const& context, std::string_view source, std::string_view options) {
  refuseUnsafeOptions(options);
  std::string const text = std::string(kPrelude) + std::string(source);
  char const* textPointer = text.c_str();
  size_t const textLength = text.size();
  cl_int err = CL_SUCCESS;
  program_ = Handle<cl_program, clReleaseProgram>(
      clCreateProgramWithSource(context.clContext(), 1, &textPointer, &textLength, &err));
  if (err != CL_SUCCESS) throw ComputeError(err, "Failed to create OpenCL program");
  device_ = context.clDevice();
  std::string const allOptions = "-Werror " + std::string(options);
  err = clBuildProgram(program_.get(), 1, &device_, allOptions.c_str(), nullptr, nullptr);
  if (err != CL_SUCCESS) {
    std::string log = buildLog(program_.get(), device_);
    if (log.empty()) log = errorText(err);
    throw ComputeError(err, "Failed to build OpenCL program", std::move(log));
  }
}

}  // namespace compute
