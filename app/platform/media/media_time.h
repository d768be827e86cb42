// A time as a count of units of a time scale, the way frame times are requested.
#pragma once

#include <cstdint>

namespace nimbrel::media {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  double seconds() const { return static_cast<double>(value) / static_cast<double>(timescale); }
  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

// The seconds in units of `timescale`, rounded to the nearest unit (halves away from zero).
MediaTime mediaTimeWithSeconds(double seconds, std::int32_t timescale);

}  // namespace nimbrel::media
