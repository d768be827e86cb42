/*
 * Rounds seconds to a count of time units; NaN and infinities, which have no count, become 0.
 */
#include "app/platform/media/media_time.h"

#include <cmath>

namespace nimbrel::media {

MediaTime mediaTimeWithSeconds(double seconds, std::int32_t timescale) {
  if (!std::isfinite(seconds)) return {0, timescale};
  return {std::llround(seconds * static_cast<double>(timescale)), timescale};
}

}  // namespace nimbrel::media
