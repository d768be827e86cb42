// How much of a video is sampled: the 360 time budget, the rule that combines two duration
// limits, the warnings for videos cut short, and the progress adapters of video extraction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/tasks/step_handlers.h"
#include "app/input-prep/spherical_extraction.h"
#include "app/records/preparation_settings.h"

namespace nimbrel::inputprep {

// 14400 samples (7200 at 1600 pixels) shared by the views of every frame set:
// budget / (views x frame sets per second) seconds.
double sphericalMaximumDurationSeconds(records::PreparedSphericalResolutionLimit resolution,
                                       records::SphericalPoseCount poseCount,
                                       records::SphericalFramesPerSecond framesPerSecond);

// The smallest of the limits that are present, finite and positive; none when none is.
std::optional<double> smallestPositiveDurationLimit(std::optional<double> first,
                                                    std::optional<double> second);

// "45s", or "62m 5s" from a minute on (whole seconds, rounded down; no hours).
std::string formattedDurationText(double seconds);

// One warning when less than the whole video was extracted.
std::vector<std::string> cappedVideoExtractionWarning(const std::filesystem::path& video,
                                                      double sourceDuration,
                                                      double extractedDuration);

// One warning naming the limit that cut a 360 video short: the user's duration cap, else the
// sample budget.
std::vector<std::string> cappedSphericalExtractionWarnings(
    const SphericalExtractionResult& result, const records::SphericalExtractionSettings& settings);

// Fractions of one ordinary video mapped to 0.01 ... 0.95 of the preparation.
tasks::ProgressHandler mapProgressToExtractionRange(tasks::ProgressHandler progress);

// Fractions mapped to lower ... upper.
tasks::ProgressHandler mapProgressToSubRange(tasks::ProgressHandler progress, double lower, double upper);

}  // namespace nimbrel::inputprep
