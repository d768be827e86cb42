/*
 * Checks the text that ends up in logs: the symbol and number for a code, and the way ComputeError
 * builds what() from its parts.
 */
#include "platform/compute/error.h"

#include <gtest/gtest.h>

namespace compute {
namespace {

TEST(ErrorText, NamesTheOpenClErrorAndItsCode) {
  struct Case {
    cl_int code;
    char const* text;
  };
  // Most expected codes come from the header's macros, so a wrong number in the errorName table
  // shows up here. The bare numbers cover an extension code, the unnamed gap (-25) and a value far
  // outside the table.
  for (Case const& c : {Case{CL_SUCCESS, "CL_SUCCESS (0)"},
                        Case{CL_DEVICE_NOT_FOUND, "CL_DEVICE_NOT_FOUND (-1)"},
                        Case{CL_BUILD_PROGRAM_FAILURE, "CL_BUILD_PROGRAM_FAILURE (-11)"},
                        Case{CL_INVALID_KERNEL_NAME, "CL_INVALID_KERNEL_NAME (-46)"},
                        Case{CL_INVALID_KERNEL_ARGS, "CL_INVALID_KERNEL_ARGS (-52)"},
                        Case{CL_INVALID_DEVICE_PARTITION_COUNT,
                             "CL_INVALID_DEVICE_PARTITION_COUNT (-68)"},
                        Case{-1001, "CL_PLATFORM_NOT_FOUND_KHR (-1001)"},
                        Case{-25, "CL_UNKNOWN_ERROR (-25)"}, Case{-9999, "CL_UNKNOWN_ERROR (-9999)"}}) {
    EXPECT_EQ(errorText(c.code), c.text);
  }
}

TEST(ComputeError, MessageIsContextThenDescription) {
  ComputeError const coded(CL_INVALID_KERNEL_NAME, "Missing kernel foo");
  EXPECT_STREQ(coded.what(), "Missing kernel foo: CL_INVALID_KERNEL_NAME (-46)");
  EXPECT_EQ(coded.code(), CL_INVALID_KERNEL_NAME);
  EXPECT_EQ(coded.context(), "Missing kernel foo");
  EXPECT_EQ(coded.description(), "CL_INVALID_KERNEL_NAME (-46)");

  // With an explicit description the symbol for the code does not appear in what(); the code stays
  // readable through code().
  ComputeError const described(CL_BUILD_PROGRAM_FAILURE, "Failed to build", "line 3: oops");
  EXPECT_STREQ(described.what(), "Failed to build: line 3: oops");
  EXPECT_EQ(described.description(), "line 3: oops");
}

}  // namespace
}  // namespace compute
