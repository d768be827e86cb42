// Normalisations shared by every record that stores preparation settings, so that old records
// and out-of-range values read the same way wherever they appear.
#pragma once

#include <cstdint>

#include "app/records/record_json.h"

namespace nimbrel::records {

// "yoloVideoDurationLimitSeconds": a present value below 0 reads 0; without it, the legacy
// "yoloVideoDurationLimitMinutes" below 1 (or missing) gives 0, otherwise minutes x 60. Minutes
// too large for 64-bit seconds make the record unreadable.
std::int64_t readSuperUserVideoDurationLimitSeconds(const JsonObjectReader& reader);

// "sharpnessCandidateCount": 25 when missing, a present value clamped to 5...30.
std::int64_t readSharpnessCandidateCount(const JsonObjectReader& reader);

// "standardVideoFramesPerSecond": 4 when missing; a present 3 or 5 is kept, anything else is 4.
std::int64_t readStandardVideoFramesPerSecond(const JsonObjectReader& reader);

// "sphericalSequentialMatchingOverlap": 4 when missing; a present 4, 6 or 8 is kept, anything
// else is 4.
std::int64_t readSphericalSequentialMatchingOverlap(const JsonObjectReader& reader);

}  // namespace nimbrel::records
