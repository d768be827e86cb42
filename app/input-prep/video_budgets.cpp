/*
 * Turns sampling settings into time limits, user texts and progress values for video extraction.
 * The number of views per frame set acts as a cost: more views or a higher rate shorten the time
 * that a fixed sample budget covers. The warning functions compare source and used durations with
 * a millisecond of slack and return an empty list when there is nothing to say. The progress
 * adapters return a new handler that keeps the one it was given and rescales its fraction.
 */
#include "app/input-prep/video_budgets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/input-prep/spherical_views.h"
#include "app/records/file_paths.h"

namespace nimbrel::inputprep {

double sphericalMaximumDurationSeconds(records::PreparedSphericalResolutionLimit resolution,
                                       records::SphericalPoseCount poseCount,
                                       records::SphericalFramesPerSecond framesPerSecond) {
  // Counts the views really produced, not the number asked for, so a count that falls back to the
  // base set is charged for 16. Eight poses at 2 frame sets per second below 1600 give 14400 / (8
  // x 2) = 900 s.
  double views = static_cast<double>(
      std::max<std::size_t>(sphericalViews(static_cast<std::int64_t>(poseCount)).size(), 1));
  double rate = static_cast<double>(static_cast<std::int64_t>(framesPerSecond));
  double budget =
      resolution == records::PreparedSphericalResolutionLimit::full1600 ? 7200.0 : 14400.0;
  return budget / (views * rate);
}

std::optional<double> smallestPositiveDurationLimit(std::optional<double> first,
                                                    std::optional<double> second) {
  std::optional<double> smallest;
  for (std::optional<double> value : {first, second}) {
    // An unusable limit counts as no limit; otherwise a setting of 0 would win as the smallest.
    if (!value || !std::isfinite(*value) || !(*value > 0)) continue;
    smallest = smallest ? std::min(*smallest, *value) : *value;
  }
  return smallest;
}

std::string formattedDurationText(double seconds) {
  // Durations here are finite and not negative; anything else reads as 0s.
  std::int64_t whole =
      std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(std::floor(seconds)) : 0;
  if (whole < 60) return std::to_string(whole) + "s";
  return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
}

std::vector<std::string> cappedVideoExtractionWarning(const std::filesystem::path& video,
                                                      double sourceDuration,
                                                      double extractedDuration) {
  if (!(extractedDuration + 0.001 < sourceDuration)) return {};
  return {"Capped video extraction for " + records::lastPathComponent(video) + " to the first " +
          formattedDurationText(extractedDuration) + " of the " +
          formattedDurationText(sourceDuration) + " video."};
}

std::vector<std::string> cappedSphericalExtractionWarnings(
    const SphericalExtractionResult& result, const records::SphericalExtractionSettings& settings) {
  const double source = result.sourceDurationSeconds;
  const double used = result.processedDurationSeconds;
  if (source <= used + 0.001) return {};
  const auto views = static_cast<std::int64_t>(sphericalViews(settings.selectedViewCount).size());
  if (settings.maximumDurationSeconds) {
    const double cap = *settings.maximumDurationSeconds;
    std::optional<double> budget =
        sampleLimitDurationSeconds(settings.maximumSampleCount, views, settings.framesPerSecond);
    // The user's cap is named only when it is no looser than the sample budget, shorter than the
    // source, and not overrun by the processed time. In other cases control falls through to the
    // sample-limit text.
    if ((!budget || cap <= *budget + 0.001) && cap + 0.001 < source && used <= cap + 0.001) {
      return {"Capped 360 extraction to the first " + formattedDurationText(used) + " of the " +
              formattedDurationText(source) + " video."};
    }
  }
  // The limit comes from the result and the frame set count from the settings; if either is
  // absent, the list stays empty even though the video was cut short.
  if (!result.maximumSampleCount) return {};
  std::optional<std::int64_t> frameSets = maximumFrameSetCount(settings);
  if (!frameSets) return {};
  return {"Capped 360 extraction to " + formattedDurationText(used) + " (" +
          std::to_string(*frameSets) + " frame sets) because structure-from-motion accepts at most " +
          std::to_string(*result.maximumSampleCount) + " input images with " +
          std::to_string(views) + " poses/frame at " + std::to_string(settings.framesPerSecond) +
          " FPS."};
}

tasks::ProgressHandler mapProgressToExtractionRange(tasks::ProgressHandler progress) {
  return [progress = std::move(progress)](const std::string& text, double fraction) {
    // Zero, negative and NaN fractions all land on 0.01, and anything above 1 stops at 0.95. For
    // 0.5 the result is 0.01 + 0.47 = 0.48.
    if (progress) progress(text, fraction > 0 ? 0.01 + 0.94 * std::min(fraction, 1.0) : 0.01);
  };
}

tasks::ProgressHandler mapProgressToSubRange(tasks::ProgressHandler progress, double lower, double upper) {
  return [progress = std::move(progress), lower, upper](const std::string& text, double fraction) {
    double within = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    if (progress) progress(text, lower + within * (upper - lower));
  };
}

}  // namespace nimbrel::inputprep
