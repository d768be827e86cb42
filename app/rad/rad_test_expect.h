// Test helper: run a call and check the platform error it raises.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

// Returns a result instead of asserting, so EXPECT_TRUE prints what was actually thrown. Returning
// normally from fn counts as a failure.
template <typename Fn>
::testing::AssertionResult failsWith(Fn&& fn, const std::string& domain, int code,
                                     const std::string& message) {
  try {
    fn();
  } catch (const PlatformError& e) {
    // An empty expected message matches any text; domain and code must still agree.
    if (e.domain() == domain && e.code() == code && (message.empty() || e.message() == message)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << e.domain() << " " << e.code() << " \"" << e.message() << "\"";
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "other exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "no error";
}

// Fixes the domain to "RAD"; leave out the message where the text does not matter.
template <typename Fn>
::testing::AssertionResult failsWithRAD(Fn&& fn, int code, const std::string& message = "") {
  return failsWith(std::forward<Fn>(fn), "RAD", code, message);
}

}  // namespace nimbrel
