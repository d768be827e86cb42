/*
 * Samples one video into numbered JPEG files. The duration is checked and capped first, since the
 * plan of candidate times is built from it; the plan then fixes how many files there will be, and
 * that number is needed to find a file stem free for the whole series. Decoding and writing start
 * only after these steps, so an error in one of them leaves no frame files behind.
 */
#include "app/input-prep/video_frame_extraction.h"

#include <cmath>
#include <cstdio>
#include <system_error>

#include "app/base/file_system.h"
#include "app/input-prep/file_names.h"
#include "app/input-prep/sharp_frames.h"
#include "app/input-prep/video_frame_extractor_error.h"
#include "app/platform/media/video_asset.h"
#include "app/platform/media/video_frame_generator.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

// Four digits are a minimum width: number 10000 gets five. The cast makes the argument match %lld
// on platforms where std::int64_t is not long long.
std::string videoFrameFileName(const std::string& stem, std::int64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04lld", static_cast<long long>(number));
  return stem + "-frame-" + digits + ".jpg";
}

ExtractedVideoFrames extractVideoFrames(const fs::path& videoPath, const fs::path& outputFolder,
                                        std::int64_t framesPerSecond,
                                        std::int64_t requestedCandidates,
                                        std::optional<double> maxSeconds,
                                        std::optional<std::int64_t> maxDimension,
                                        const tasks::ProgressHandler& progress,
                                        const tasks::CancelToken& cancel) {
  const media::VideoAsset asset = media::VideoAsset::open(videoPath);
  ExtractedVideoFrames result;
  result.sourceDuration = asset.durationSeconds().value_or(0);
  // A missing duration was turned into 0 above, so it is refused here together with zero, negative
  // and non-finite ones.
  if (!std::isfinite(result.sourceDuration) || !(result.sourceDuration > 0)) {
    throw VideoFrameExtractorError::invalidDuration(videoPath);
  }
  result.extractedDuration = result.sourceDuration;
  // The cap can only shorten. Zero, negative and non-finite caps are ignored, and the whole video
  // is sampled.
  if (maxSeconds && std::isfinite(*maxSeconds) && *maxSeconds > 0 &&
      result.sourceDuration > *maxSeconds) {
    result.extractedDuration = *maxSeconds;
  }
  const double sourceRate = loadNominalFrameRate(asset);
  const std::int64_t candidates =
      adaptiveCandidateCount(sourceRate, framesPerSecond, requestedCandidates);
  const auto plan = sharpnessCandidateTimes(framesPerSecond, candidates, result.extractedDuration);
  if (plan.empty()) throw VideoFrameExtractorError::invalidFrameRate(framesPerSecond);

  media::VideoFrameGenerator generator(videoPath, {.appliesPreferredTrackTransform = true});
  const std::int64_t total = static_cast<std::int64_t>(plan.size());
  // Each number of the series is tested, not just the first. One existing clip-frame-0002.jpg
  // therefore moves all frames to the next stem, and the series keeps a single name.
  const std::string stem = base::firstFreeName(
      sanitizedFileStem(videoPath.stem().string()), [&](const std::string& candidate) {
        for (std::int64_t number = 1; number <= total; ++number) {
          if (base::existsWithoutFollowingLinks(outputFolder / videoFrameFileName(candidate, number))) return true;
        }
        return false;
      });

  for (std::int64_t i = 0; i < total; ++i) {
    // Tested before any work on the frame, so a cancelled run leaves only the frames written in
    // earlier rounds.
    cancel.throwIfCancelled();
    image::Image picture = sharpestFrame(plan[static_cast<std::size_t>(i)], generator);
    const fs::path file = outputFolder / videoFrameFileName(stem, i + 1);
    writeFrameJPEG(picture, file, maxDimension);
    result.framePaths.push_back(file);
    if (progress) {
      progress("Extracting frame " + std::to_string(i + 1) + "/" + std::to_string(total),
               static_cast<double>(i + 1) / static_cast<double>(total));
    }
  }
  return result;
}

}  // namespace nimbrel::inputprep
