/*
 * Builds small OpenCL C sources and checks what a failed build, a refused option or a missing
 * kernel reports. Failed builds go through one helper that hands the caught ComputeError back as a
 * value, so a test can look at its code, context and texts. One test runs the whole path instead,
 * from build through launch to reading the result back. The lookup tests use the shared test
 * program rather than build their own.
 */
#include "platform/compute/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/compute/error.h"
#include "platform/compute/kernel.h"
#include "platform/compute/launch.h"
#include "platform/compute/test_support.h"
#include "platform/compute/transfer.h"

namespace compute {
namespace {

using ::testing::HasSubstr;
using compute::testing::context;

// Uses ADD_FAILURE because FAIL() returns without a value and so works only in void functions. The
// CL_SUCCESS error returned after an unexpected success then fails the caller's own code check as
// well.
ComputeError buildError(std::string const& source, std::string const& options = {}) {
  try {
    Program const program(context(), source, options);
  } catch (ComputeError const& error) {
    return error;
  }
  ADD_FAILURE() << "the build succeeded:\n" << source;
  return ComputeError(CL_SUCCESS, "none");
}

// Any warning fails the build, and the error carries the compiler's own diagnostic with the
// line numbers of the source as written.
TEST(ProgramBuild, WarningsAndErrorsFailWithTheBuildLog) {
  struct Case {
    char const* what;
    char const* source;
    char const* diagnostic;
  };
  Case const cases[] = {
      {"unused variable", "kernel void k(global int* out) {\n\n  int unused = 3;\n  out[0] = 1;\n}\n",
       ":3:7: unused variable 'unused'"},
      {"unused value", "kernel void k(global int* out) {\n  out[0] + 1;\n}\n",
       "expression result unused"},
      {"syntax error", "kernel void k(global int* out) {\n  out[0] = ;\n}\n", "expected expression"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ComputeError const error = buildError(c.source);
    EXPECT_EQ(error.code(), CL_BUILD_PROGRAM_FAILURE);
    EXPECT_EQ(error.context(), "Failed to build OpenCL program");
    EXPECT_THAT(error.description(), HasSubstr(c.diagnostic));
    EXPECT_THAT(error.what(), HasSubstr(c.diagnostic));
  }
}

TEST(ProgramBuild, PassesTheCallersOptions) {
  Program const program(context(), "kernel void k(global uint* out) { out[0] = VALUE; }",
                        "-DVALUE=7u");
  Kernel kernel(program, "k");
  Buffer out(context(), 4);
  kernel.setBuffer(0, out);
  launchGroups(context(), kernel, 1, 1);
  std::uint32_t value = 0;
  readBytes(context(), out, &value, 4);
  EXPECT_EQ(value, 7u);
}

// isfinite must keep working in every kernel, so the options that break it are never passed on.
TEST(ProgramBuild, RefusesOptionsThatBreakIsfinite) {
  // The define comes first, so an option is refused only if the check looks beyond the start of
  // the options string.
  for (char const* option : {"-cl-fast-relaxed-math", "-cl-finite-math-only"}) {
    ComputeError const error =
        buildError("kernel void k(global int* out) { out[0] = 1; }", std::string("-DX=1 ") + option);
    EXPECT_EQ(error.code(), CL_INVALID_BUILD_OPTIONS);
    EXPECT_THAT(error.what(), HasSubstr(option));
  }
}

TEST(KernelLookup, MissingNameIsNamedInTheError) {
  try {
    Kernel const kernel(compute::testing::program(), "no_such_kernel");
    FAIL() << "the lookup succeeded";
  } catch (ComputeError const& error) {
    EXPECT_EQ(error.code(), CL_INVALID_KERNEL_NAME);
    // Compares the whole message, so the kernel's name, the symbolic error name and its number
    // must all stay in it.
    EXPECT_STREQ(error.what(), "Missing kernel no_such_kernel: CL_INVALID_KERNEL_NAME (-46)");
  }
}

TEST(KernelLookup, FoundKernelReportsUsableGroupSizes) {
  Kernel const kernel(compute::testing::program(), "write_coords");
  EXPECT_EQ(kernel.name(), "write_coords");
  EXPECT_GE(kernel.preferredGroupMultiple(), 1u);
  // With a maximum below the preferred multiple, no permitted group size could be a multiple of
  // it.
  EXPECT_GE(kernel.maxGroupSize(), kernel.preferredGroupMultiple());
}

}  // namespace
}  // namespace compute
