// What a 360 extraction hands back, and the limits derived from its settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

// The outcome of extracting one 360 video; not stored.
struct SphericalExtractionResult {
  std::vector<std::filesystem::path> imagePaths;  // in writing order
  std::vector<std::filesystem::path> maskPaths;   // in writing order
  std::vector<records::PreparedSampleRecord> records;
  std::int64_t nextSampleID = 0;  // the first number given plus the number of records
  double sourceDurationSeconds = 0;
  double processedDurationSeconds = 0;
  std::optional<std::int64_t> maximumSampleCount;  // the settings' cap, for the cap warnings
  friend bool operator==(const SphericalExtractionResult&,
                         const SphericalExtractionResult&) = default;
};

// Frame sets allowed by the sample cap: max(cap / views, 1); none without a positive cap or
// without views.
std::optional<std::int64_t> maximumFrameSetCount(const records::SphericalExtractionSettings& settings);

// The tighter of the sample-cap duration (frame sets / frame-set rate) and the settings' own
// duration cap; none when neither applies.
std::optional<double> effectiveMaximumDurationSeconds(
    const records::SphericalExtractionSettings& settings);

// max(samples / views, 1) / rate in seconds; none when the sample count is absent or when the
// sample count, the view count or the rate is below 1.
std::optional<double> sampleLimitDurationSeconds(std::optional<std::int64_t> maximumSampleCount,
                                                 std::int64_t viewCount,
                                                 std::int64_t framesPerSecond);

}  // namespace nimbrel::inputprep
