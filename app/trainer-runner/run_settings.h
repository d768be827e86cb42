// The settings of one training run and the argument list they give the trainer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/records/training_settings.h"

namespace nimbrel::trainer {

struct SplatConversionConfig {
  std::int64_t totalIterations = 30000;
  std::int64_t evalEvery = 50000;
  std::int64_t exportEvery = 50000;
  std::int64_t maxImageResolution = 1920;
  std::int64_t shDegree = 3;
  std::int64_t maxSplats = 2000000;
  std::int64_t refineEvery = 100;
  double lrMean = 2e-05;
  double lrMeanEnd = 2e-07;
  double meanNoiseWeight = 50.0;
  double lrCoeffsDC = 0.002;
  double lrCoeffsSHScale = 10.0;
  double lrOpacity = 0.012;
  double lrScale = 0.007;
  double lrScaleEnd = 0.005;
  double lrRotation = 0.002;
  double growthGradThreshold = 0.0025;
  double growthSelectFraction = 0.25;
  std::int64_t growthStopIteration = 15000;
  double splitAtScreenSize = 0.25;
  double lowOpacityRelocateThreshold = 0.1;
  double ssimWeight = 0.2;
  double opacityDecay = 0.004;  // carried, never passed
  double scaleDecay = 0.002;
  double auxLossTime = 0.8;
  double matchAlphaWeight = 0.1;
  double lpipsLossWeight = 0.0;  // carried, never passed
  std::vector<double> backgroundColor{0.0, 0.0, 0.0};
  double backgroundNoiseStrength = 0.1;
  std::int64_t lodLevels = 0;
  std::int64_t lodRefineSteps = 5000;
  std::int64_t lodDecimationKeep = 50;
  std::int64_t lodImageScale = 50;
  bool reduceSecondMoment = false;
  std::uint64_t seed = 42;
  std::string exportName = "model.ply";
  bool alignToFirstImage = true;
  friend bool operator==(const SplatConversionConfig&, const SplatConversionConfig&) = default;

  // The trainer's arguments after the program name: 75 entries, 77 with reduceSecondMoment.
  std::vector<std::string> arguments(const std::filesystem::path& datasetFolder,
                                     const std::filesystem::path& exportFolder,
                                     const std::filesystem::path& controlFile) const;
  // What the output reader counts up to: training plus every LOD stage's refine steps.
  std::int64_t expectedIterations() const { return totalIterations + lodLevels * lodRefineSteps; }
};

using records::maximumMaxSplats;
using records::minimumMaxSplats;

// Shortest text that reads back to the same value, written the same in every locale: whole
// numbers keep one decimal ("50.0"), magnitudes below 0.0001 take the exponent form ("2e-05").
std::string formatArgumentFloat(double value);

// Every key is required when reading; throws records::RecordDecodeError.
nlohmann::json configToJson(const SplatConversionConfig& config);
SplatConversionConfig configFromJson(const nlohmann::json& value);

// The workspace stores the image size choice, so the enumeration lives with the records.
using records::OrvaneImageResolutionLimit;
inline constexpr const auto& allImageResolutionLimits = records::allOrvaneImageResolutionLimits;
inline std::string_view imageResolutionLimitText(OrvaneImageResolutionLimit limit) {
  return records::rawValue(limit);
}
// Exact match of "1920" or "max"; none otherwise.
inline std::optional<OrvaneImageResolutionLimit> imageResolutionLimitFromText(std::string_view text) {
  return records::orvaneImageResolutionLimitFromRaw(text);
}

}  // namespace nimbrel::trainer
