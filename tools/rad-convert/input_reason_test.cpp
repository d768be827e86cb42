/*
 * Runs radConvertInputReason over a table of errors, each thrown and caught as a std::exception
 * reference, and compares the returned line, or its absence, with the expected one. Two rows
 * expect a line; the others expect nothing, among them an invalidRADInput with a different message
 * and a PlatformError from a different domain.
 */
#include "tools/rad-convert/input_reason.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_export_errors.h"

namespace nimbrel {
namespace {

// The export's own texts stay as they are; the line under them says what they mean for the file
// the user gave.
TEST(RadConvertInputReason, NamesTheUsersFileWhereTheExportTextDoesNot) {
  const struct {
    const char* name;
    // An exception_ptr keeps the concrete type that the function's dynamic_cast checks depend on;
    // a std::exception held by value would be sliced and match neither.
    std::exception_ptr error;
    std::optional<std::string> reason;
  } cases[] = {
      {"PLY", std::make_exception_ptr(RADArtifactError::invalidPLYFile("Only binary_little_endian PLY is supported.", "in.ply")),
       std::nullopt},
      {"unknown kind", std::make_exception_ptr(RADArtifactError::invalidRADInput("Format not supported.")),
       "  (neither the name nor the first bytes of in.ply name a splat scene format)"},
      {"damaged RAD", std::make_exception_ptr(PlatformError("RAD", 15, "RAD: chunk out of range")),
       "  (the input file in.ply is a damaged RAD file)"},
      {"scene", std::make_exception_ptr(RADArtifactError::invalidRADInput("All 3 splats have values that are not finite or beyond 1e9.")),
       std::nullopt},
      {"paths", std::make_exception_ptr(RADArtifactError::invalidPaths("RAD export will not write over its own input.")),
       std::nullopt},
      {"output", std::make_exception_ptr(RADArtifactError::outputWriteFailed("out.rad", std::make_error_code(std::errc::no_space_on_device))),
       std::nullopt},
      {"other domain", std::make_exception_ptr(PlatformError("POSIX", 2, "in.ply: No such file or directory")),
       std::nullopt},
      {"plain", std::make_exception_ptr(std::runtime_error("x")), std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      // The damaged RAD row shows that the name comes from this argument, since its error text
      // holds no file name.
      EXPECT_EQ(radConvertInputReason(e, "in.ply"), c.reason) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbrel
