// Errors of the RAD reader family: platform error objects of domain "RAD" whose message always
// begins "RAD: ". The renderer tells network failures (75 to 79) from load errors by the code.
#pragma once

#include <string>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

inline constexpr const char* kRADErrorDomain = "RAD";

PlatformError radError(int code, const std::string& message);

// Failures of the JSON decoder of the RAD headers are passed on under their own domain, so the
// metadata retries (which look for RAD codes 10 and 12) never mistake them for a short prefix.
inline constexpr const char* kJSONErrorDomain = "JSON";
enum JSONErrorCode { kJSONSyntax = 1, kJSONMissingKey = 2, kJSONTypeMismatch = 3 };

PlatformError jsonError(int code, const std::string& message);

}  // namespace nimbrel
