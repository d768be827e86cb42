/*
 * Turns the caps in the extraction settings into a number of frame sets and into seconds of video.
 * A frame set yields one sample per view, so the sample cap is divided by the view count before
 * the frame-set rate turns it into time. Two functions derive the view count from the settings;
 * the third takes it as an argument.
 */
#include "app/input-prep/spherical_extraction.h"

#include <algorithm>

#include "app/input-prep/spherical_views.h"

namespace nimbrel::inputprep {

namespace {

std::int64_t viewCount(const records::SphericalExtractionSettings& settings) {
  return static_cast<std::int64_t>(sphericalViews(settings.selectedViewCount).size());
}

}  // namespace

std::optional<std::int64_t> maximumFrameSetCount(const records::SphericalExtractionSettings& settings) {
  std::int64_t views = viewCount(settings);
  if (!settings.maximumSampleCount || *settings.maximumSampleCount < 1 || views == 0) {
    return std::nullopt;
  }
  // The division rounds down: 20 samples over 8 views allow 2 sets. The floor of 1 means a cap of
  // 3 still yields one whole set of 8.
  return std::max<std::int64_t>(*settings.maximumSampleCount / views, 1);
}

std::optional<double> effectiveMaximumDurationSeconds(
    const records::SphericalExtractionSettings& settings) {
  std::optional<double> smallest;
  std::int64_t views = viewCount(settings);
  // These tests also keep both divisions below from dividing by zero.
  if (settings.maximumSampleCount && *settings.maximumSampleCount >= 1 && views != 0 &&
      settings.framesPerSecond > 0) {
    smallest = static_cast<double>(std::max<std::int64_t>(*settings.maximumSampleCount / views, 1)) /
               static_cast<double>(settings.framesPerSecond);
  }
  if (settings.maximumDurationSeconds) {
    smallest = smallest ? std::min(*smallest, *settings.maximumDurationSeconds)
                        : *settings.maximumDurationSeconds;
  }
  return smallest;
}

std::optional<double> sampleLimitDurationSeconds(std::optional<std::int64_t> maximumSampleCount,
                                                 std::int64_t viewCount,
                                                 std::int64_t framesPerSecond) {
  if (!maximumSampleCount || *maximumSampleCount < 1 || viewCount < 1 || framesPerSecond < 1) {
    return std::nullopt;
  }
  return static_cast<double>(std::max<std::int64_t>(*maximumSampleCount / viewCount, 1)) /
         static_cast<double>(framesPerSecond);
}

}  // namespace nimbrel::inputprep
