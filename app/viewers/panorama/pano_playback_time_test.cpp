#include "app/viewers/panorama/pano_playback_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel::viewers {
namespace {

TEST(PanoPlaybackTime, FormatsPreciseAndWholeSeconds) {
  struct Case {
    double seconds;
    const char* precise;
    const char* whole;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {83.456, "01:23.45", "01:23"},
      {3725.5, "1:02:05.50", "1:02:05"},
      {0, "00:00.00", "00:00"},
      {-3, "00:00.00", "00:00"},
      {std::nan(""), "00:00.00", "00:00"},
      {inf, "00:00.00", "00:00"},
      {-inf, "00:00.00", "00:00"},
      {59.999, "00:59.99", "00:59"},  // cut off, never carried into the next second
      {1.15, "00:01.14", "00:01"},    // 1.15 x 100 is 114.999... in binary
      {3599.999, "59:59.99", "59:59"},
      {3600, "1:00:00.00", "1:00:00"},
      {360000 + 61.5, "100:01:01.50", "100:01:01"},  // hours have no upper limit
      {0.004, "00:00.00", "00:00"},
      {1e300, nullptr, nullptr},  // beyond a 64-bit count: any text, no crash
  };
  for (const Case& c : cases) {
    std::string precise = formatPanoPlaybackTime(c.seconds, true);
    std::string whole = formatPanoPlaybackTime(c.seconds, false);
    if (c.precise) {
      EXPECT_EQ(precise, c.precise) << c.seconds;
      EXPECT_EQ(whole, c.whole) << c.seconds;
    } else {
      EXPECT_FALSE(precise.empty());
      EXPECT_FALSE(whole.empty());
    }
  }
}

}  // namespace
}  // namespace nimbrel::viewers
