/*
 * Sorts an export error by its dynamic type, then by kind and message or by domain, and returns a
 * line about the input file in two cases; other errors yield nothing.
 */
#include "tools/rad-convert/input_reason.h"

#include "app/platform/errors/platform_error.h"
#include "app/rad-export/rad_export_errors.h"

namespace nimbrel {

std::optional<std::string> radConvertInputReason(const std::exception& error, const std::string& input) {
  if (const auto* artifact = dynamic_cast<const RADArtifactError*>(&error)) {
    switch (artifact->kind()) {
      case RADArtifactError::Kind::invalidRADInput:
        // This kind also carries complaints about scene values, so only the exact text tells them
        // apart: a reworded message would silently drop the hint.
        if (artifact->message() == "Format not supported.") {
          return "  (neither the name nor the first bytes of " + input + " name a splat scene format)";
        }
        return std::nullopt;
      case RADArtifactError::Kind::invalidPLY:  // the export names the PLY it was given
      case RADArtifactError::Kind::invalidPaths:
      case RADArtifactError::Kind::outputWriteFailed: return std::nullopt;
    }
  }
  if (const auto* platform = dynamic_cast<const PlatformError*>(&error); platform && platform->domain() == "RAD") {
    return "  (the input file " + input + " is a damaged RAD file)";
  }
  return std::nullopt;
}

}  // namespace nimbrel
