#include "app/records/setting_normalisation.h"

#include <algorithm>
#include <limits>

namespace nimbrel::records {

std::int64_t readYoloVideoDurationLimitSeconds(const JsonObjectReader& reader) {
  if (auto seconds = reader.optionalInt("yoloVideoDurationLimitSeconds")) {
    return std::max<std::int64_t>(*seconds, 0);
  }
  auto minutes = reader.optionalInt("yoloVideoDurationLimitMinutes");
  if (!minutes || *minutes < 1) return 0;
  if (*minutes > std::numeric_limits<std::int64_t>::max() / 60) {
    reader.fail("yoloVideoDurationLimitMinutes", "too large to convert to seconds");
  }
  return *minutes * 60;
}

std::int64_t readSharpnessCandidateCount(const JsonObjectReader& reader) {
  auto count = reader.optionalInt("sharpnessCandidateCount");
  return count ? std::clamp<std::int64_t>(*count, 5, 30) : 25;
}

std::int64_t readStandardVideoFramesPerSecond(const JsonObjectReader& reader) {
  auto fps = reader.optionalInt("standardVideoFramesPerSecond");
  return fps && (*fps == 3 || *fps == 5) ? *fps : 4;
}

std::int64_t readSphericalSequentialMatchingOverlap(const JsonObjectReader& reader) {
  auto overlap = reader.optionalInt("sphericalSequentialMatchingOverlap");
  return overlap && (*overlap == 4 || *overlap == 6 || *overlap == 8) ? *overlap : 4;
}

}  // namespace nimbrel::records
