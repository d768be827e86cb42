/*
 * Reads preparation settings through a JsonObjectReader and turns absent or out-of-range numbers
 * into usable ones. Defaults come from a fresh WorkspaceSettings, so changing one there also
 * changes how records without the key are read.
 */
#include "app/records/setting_normalisation.h"

#include <algorithm>
#include <limits>

#include "app/records/workspace_settings.h"

namespace nimbrel::records {

std::int64_t readSuperUserVideoDurationLimitSeconds(const JsonObjectReader& reader) {
  // Seconds win whenever they are present, even when negative: -5 seconds beside 10 minutes gives
  // 0, not 600.
  if (auto seconds = reader.optionalInt("yoloVideoDurationLimitSeconds")) {
    return std::max<std::int64_t>(*seconds, 0);
  }
  auto minutes = reader.optionalInt("yoloVideoDurationLimitMinutes");
  if (!minutes || *minutes < 1) return 0;
  // Checked before multiplying, since signed overflow is undefined. The largest value accepted is
  // 153722867280912930 minutes.
  if (*minutes > std::numeric_limits<std::int64_t>::max() / 60) {
    reader.fail("yoloVideoDurationLimitMinutes", "too large to convert to seconds");
  }
  return *minutes * 60;
}

std::int64_t readSharpnessCandidateCount(const JsonObjectReader& reader) {
  auto count = reader.optionalInt("sharpnessCandidateCount");
  // Out of range moves to the nearest bound, so 40 gives 30, not the default.
  return count ? std::clamp(*count, minimumSharpnessCandidateCount, maximumSharpnessCandidateCount)
               : WorkspaceSettings{}.sharpnessCandidateCount;
}

std::int64_t readStandardVideoFramesPerSecond(const JsonObjectReader& reader) {
  auto fps = reader.optionalInt("standardVideoFramesPerSecond");
  return fps && standardVideoFramesPerSecondFromRaw(*fps)
             ? *fps
             : rawValue(WorkspaceSettings{}.standardVideoFramesPerSecond);
}

std::int64_t readSphericalSequentialMatchingOverlap(const JsonObjectReader& reader) {
  auto overlap = reader.optionalInt("sphericalSequentialMatchingOverlap");
  return overlap && sphericalSequentialMatchingOverlapFromRaw(*overlap)
             ? *overlap
             : rawValue(WorkspaceSettings{}.sphericalSequentialMatchingOverlap);
}

}  // namespace nimbrel::records
