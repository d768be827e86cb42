// The one operation that turns a workspace's input (one image, one video, a folder of images, a
// folder with videos, or a folder prepared earlier) into prepared images: a fresh images folder,
// masks when chosen (always for 360 views), and for 360 content downscaled, flat-staged samples
// and spherical_manifest.json. One video of a folder that fails becomes a warning; everything
// else that fails ends the run and leaves what it made in place for the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/tasks/cancel_token.h"
#include "app/tasks/step_handlers.h"
#include "app/platform/vision/vision_segmenter.h"
#include "app/records/preparation_records.h"
#include "app/records/preparation_settings.h"

namespace nimbrel::inputprep {

// What a preparation is asked to do. The workspace model passes its settings with
// videoInputMode auto; the COLMAP runner passes its own input and output, all masks off,
// full2048, four frames a second and 25 candidates.
struct InputPreparationRequest {
  std::filesystem::path inputPath;
  std::filesystem::path outputFolder;
  records::VideoInputMode videoInputMode = records::VideoInputMode::auto_;
  bool maskPeopleIn360 = false;
  bool maskBottomIn360 = false;
  bool maskBackgroundInFlatInput = false;
  records::PreparedSphericalResolutionLimit preparedSphericalResolutionLimit =
      records::PreparedSphericalResolutionLimit::detail1024;
  records::StandardVideoFrameResolutionLimit standardVideoFrameResolutionLimit =
      records::StandardVideoFrameResolutionLimit::full2048;
  records::StandardVideoFramesPerSecond standardVideoFramesPerSecond =
      records::StandardVideoFramesPerSecond::four;
  records::SphericalPoseCount sphericalPoseCount = records::SphericalPoseCount::eight;
  records::SphericalFramesPerSecond sphericalFramesPerSecond = records::SphericalFramesPerSecond::two;
  std::int64_t sharpnessCandidateCount = 25;
  std::optional<std::int64_t> sfmSampleLimit;
  bool applyDurationBudgets = true;
  std::optional<double> superUserMaximumVideoDurationSeconds;
};

// The requested sharpness candidates, limited to 5 ... 30; ordinary and 360 video use the same.
std::int64_t preparationCandidateCount(std::int64_t requested);

// The settings of every 360 extraction of the run (views at the 360 size, 90 degree fields,
// JPEG 0.9, the lower half of downward views masked when chosen, the time budget when on).
records::SphericalExtractionSettings preparationSphericalSettings(
    const InputPreparationRequest& request);

// 5000 frames at full2048, 10000 at detail1024.
std::int64_t ordinaryVideoFrameBudget(records::StandardVideoFrameResolutionLimit limit);

// With budgets on, min(frame budget / R, 1800) seconds, combined with the user's cap.
std::optional<double> ordinaryVideoDurationCap(const InputPreparationRequest& request);

// "Masking people and background", "Masking people", "Masking background", or none.
std::optional<std::string> preparationMaskLabel(bool maskPeople, bool maskBackground);

// Runs the preparation on the calling thread. `progress` receives (text, fraction) reports in
// order (wrap it with tasks::onCallerThread to run it on the caller's thread). `cancel` is tested by
// the extractors before every frame and view, before every copied image and every mask, and
// between the passes of a mask's requests; a cancellation always ends the run with
// tasks::CancellationError, also inside a folder's video. People and background masks come from
// `segmenter`. Throws the errors listed for each flow: the file system's, InputPreparerError,
// SphericalVideoError, VideoFrameExtractorError, the media layer's, the image and vision
// layers', image::ImageSizeError, tasks::CancellationError.
records::PreparedInput prepareInput(const InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress,
                                    vision::VisionSegmenter& segmenter,
                                    const tasks::CancelToken& cancel = tasks::CancelToken());

// The same with the OpenCV segmenter.
records::PreparedInput prepareInput(const InputPreparationRequest& request,
                                    const tasks::ProgressHandler& progress,
                                    const tasks::CancelToken& cancel = tasks::CancelToken());

}  // namespace nimbrel::inputprep
