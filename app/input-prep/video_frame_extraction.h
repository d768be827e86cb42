// Sharp stills from one ordinary video: for every output frame the sharpest of its candidates,
// written as numbered JPEG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/tasks/cancel_token.h"
#include "app/tasks/step_handlers.h"

namespace nimbrel::inputprep {

struct ExtractedVideoFrames {
  std::vector<std::filesystem::path> framePaths;  // in output order
  double sourceDuration = 0;
  double extractedDuration = 0;
};

// stem + "-frame-" + %04d of the 1-based number + ".jpg".
std::string videoFrameFileName(const std::string& stem, std::int64_t number);

// Writes outputFolder / stem-frame-0001.jpg ... where stem is the video's sanitised file stem,
// made unique against the files already in the folder (`base::firstFreeName`: stem, stem-1, ...;
// frames of several videos, clip.mov and clip.mp4, and photos share one folder, so nothing is
// overwritten). Reports ("Extracting frame i/N", i/N) after each frame through `progress`
// (callers wrap it to run on their thread). Throws the media layer's error when the video cannot
// be opened or no candidate of a slot decodes, VideoFrameExtractorError, and
// tasks::CancellationError (tested before each frame; written frames stay).
ExtractedVideoFrames extractVideoFrames(const std::filesystem::path& videoPath,
                                        const std::filesystem::path& outputFolder,
                                        std::int64_t framesPerSecond,
                                        std::int64_t requestedCandidates,
                                        std::optional<double> maxSeconds,
                                        std::optional<std::int64_t> maxDimension,
                                        const tasks::ProgressHandler& progress,
                                        const tasks::CancelToken& cancel = tasks::CancelToken());

}  // namespace nimbrel::inputprep
