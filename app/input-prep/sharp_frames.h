// Sharp-frame selection, shared by ordinary and 360 video: the source frame rate, how many
// candidates each output frame gets, when they are taken, how sharp a picture is, and the
// sharpest of a slot's candidates; and the resize and JPEG write of ordinary-video frames.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/platform/image/image.h"
#include "app/platform/media/frame_source.h"
#include "app/platform/media/video_asset.h"

namespace nimbrel::inputprep {

// Frame times are requested in units of 1/600 s.
inline constexpr std::int32_t frameRequestTimescale = 600;
inline constexpr std::int64_t scoringMaxDimension = 720;

// The highest positive nominal rate among the asset's video tracks; 30 when none states one.
double loadNominalFrameRate(const media::VideoAsset& asset);

// min(max(ceil(source / output), 1), requested clamped to 1 ... 30); a missing, non-finite or
// non-positive source rate counts as 30.
std::int64_t adaptiveCandidateCount(std::optional<double> sourceFramesPerSecond,
                                    std::int64_t outputFramesPerSecond, std::int64_t requested);

// One list of increasing times per output frame: the centres of equal sub-slots of the frame's
// slot (one candidate: the slot's start), never later than duration - 0.001 s. Empty for a rate
// below 1 or a duration that is not a positive number.
std::vector<std::vector<double>> sharpnessCandidateTimes(std::int64_t outputFramesPerSecond,
                                                         std::int64_t candidatesPerFrame,
                                                         double duration);

// The mean squared Laplacian of the grey picture reduced to at most `maxDimension` on its longest
// side; 0 for pictures or limits under 3 pixels.
double sharpnessScore(const image::Image& picture, std::int64_t maxDimension);

// The candidate with the strictly highest score (the earliest among equals) and its time.
// Candidates that fail to decode are skipped; when all fail, the first failure is rethrown; when
// there are no times, `noCandidates` is thrown.
struct ScoredFrame {
  image::Image image;
  double time = 0;
};
ScoredFrame pickSharpestFrame(const std::vector<double>& times, media::FrameSource& generator,
                              const std::function<void()>& noCandidates);

// The ordinary-video picker: VideoFrameExtractorError couldNotExtractFrame without times.
image::Image sharpestFrame(const std::vector<double>& times, media::FrameSource& generator);

// The picture with its longest side reduced to `maxDimension` (area averaging, the shorter side
// rounded); unchanged without a limit of 1 or more or when it already fits. Throws
// VideoFrameExtractorError couldNotResizeFrame.
image::Image resizeFrameIfNeeded(const image::Image& picture, std::optional<std::int64_t> maxDimension);

// Resizes and writes one JPEG at quality 0.9, atomically. Throws VideoFrameExtractorError
// couldNotCreateImageDestination (the file cannot be created) or couldNotWriteFrame.
void writeFrameJPEG(const image::Image& picture, const std::filesystem::path& file,
                    std::optional<std::int64_t> maxDimension);

}  // namespace nimbrel::inputprep
