// Errors of the RAD reader family: platform error objects of domain "RAD" whose message always
// begins "RAD: ". The renderer tells network failures (75 to 79) from load errors by the code.
#pragma once

#include <string>

#include "app/platform/errors/platform_error.h"

namespace nimbrel {

inline constexpr const char* kRADErrorDomain = "RAD";

PlatformError radError(int code, const std::string& message);

// Whether a RAD error says the file is damaged: cut short (10, 12, the decoders' "payload too
// small" and out-of-bounds reads), a range that leaves its container (15, 17, 19, 21, 73, a chunk
// that does not fit its page, 81) or a value no writer stores (16, 20, 22, 23, an encoding without
// its range, a corrupt compressed block). The others are not damage: a file of a variant this
// reader does not take (13, 14, 18, 35, 36), no RAD at all (11), no points (1), and failures of
// the machine rather than of the file (a short read, the inflater failing to start, memory,
// network).
bool radErrorIsDamage(int code);

// Failures of the JSON decoder of the RAD headers are passed on under their own domain, so the
// metadata retries (which look for RAD codes 10 and 12) never mistake them for a short prefix.
inline constexpr const char* kJSONErrorDomain = "JSON";
enum JSONErrorCode { kJSONSyntax = 1, kJSONMissingKey = 2, kJSONTypeMismatch = 3 };

PlatformError jsonError(int code, const std::string& message);

}  // namespace nimbrel
