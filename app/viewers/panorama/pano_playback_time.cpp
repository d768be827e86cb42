/*
 * Turns seconds into display text by way of one whole count, of hundredths or of seconds, and
 * takes each field from it by division and remainder, so no field can round up to 60.
 */
#include "app/viewers/panorama/pano_playback_time.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace nimbrel::viewers {

namespace {

// Whole units (hundredths or seconds) of a positive finite time. Times too long for a 64-bit
// count show as the largest count instead of overflowing.
std::int64_t wholeUnits(double scaled) {
  double whole = std::floor(scaled);
  // The limit lies just below 2^63, about 9.223e18, so the cast stays in range; a scaled time that
  // became infinite ends here too.
  if (whole >= 9.2e18) return INT64_MAX;
  return static_cast<std::int64_t>(whole);
}

}  // namespace

std::string formatPanoPlaybackTime(double seconds, bool precise) {
  if (!std::isfinite(seconds) || !(seconds > 0)) return precise ? "00:00.00" : "00:00";
  char text[64];
  if (precise) {
    // 3725.5 s gives 372550: 1 hour, 12550 / 6000 = 2 minutes, 550 / 100 = 5 seconds and 50
    // hundredths, so 1:02:05.50.
    std::int64_t n = wholeUnits(seconds * 100);
    std::int64_t hours = n / 360000, minutes = (n % 360000) / 6000, secs = (n % 6000) / 100,
                 hundredths = n % 100;
    if (n < 360000) {
      std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ".%02" PRId64, minutes, secs,
                    hundredths);
    } else {
      std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64, hours,
                    minutes, secs, hundredths);
    }
  } else {
    std::int64_t n = wholeUnits(seconds);
    std::int64_t hours = n / 3600, minutes = (n % 3600) / 60, secs = n % 60;
    if (n < 3600) {
      std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64, minutes, secs);
    } else {
      std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes,
                    secs);
    }
  }
  return text;
}

}  // namespace nimbrel::viewers
