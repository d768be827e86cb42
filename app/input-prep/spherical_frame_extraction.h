// Perspective training images from one stitched 360 video: per frame set the sharpest candidate
// frame, one square view per direction of the view set written as JPEG into a sub-folder named
// after the view, a mask PNG per view, and one sample record per view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/tasks/cancel_token.h"
#include "app/tasks/step_handlers.h"
#include "app/input-prep/spherical_extraction.h"
#include "app/platform/image/image.h"
#include "app/records/preparation_records.h"

namespace nimbrel::inputprep {

// Where the people part of the view masks comes from. Without a segmenter people masking is off
// whatever the settings say; the masks then hold only the bottom band (and every view still
// gets its mask file).
struct SphericalViewMasking {
  // The person mask of a view at size x size (high where a person is); throws its own error.
  std::function<std::vector<std::uint8_t>(const image::Image& view, std::int64_t size)>
      personSegmentationMask;
};

// The share of the overall progress one video covers (the videos of a mixed folder).
struct ProgressRange {
  double start = 0;
  double end = 1;
};

// images folder / view label / stem-f%06d.jpg for frame set k, and its mask at
// masks folder / view label / the image's name + ".png".
std::string sphericalViewFileName(const std::string& stem, std::int64_t frameSet);

// The stem is the video's sanitised file stem, made unique against the view images and masks
// already in the two folders (`base::firstFreeName`). Reports "Extracting 360 frame k/F", "Preparing
// 360 frame k/F" and "Extracting 360 frame k/F view j/V" through `progress` with fractions in
// `range` (without one: 0.01 ... 0.86). Throws the media layer's errors, SphericalVideoError,
// the file system's errors and tasks::CancellationError (tested before every frame set and every view;
// written files stay).
SphericalExtractionResult extractSphericalFrames(
    const std::filesystem::path& video, const std::filesystem::path& imagesFolder,
    const std::filesystem::path& masksFolder, std::int64_t firstSampleID,
    const records::SphericalExtractionSettings& settings, const tasks::ProgressHandler& progress,
    std::optional<ProgressRange> range = std::nullopt, const tasks::CancelToken& cancel = tasks::CancelToken(),
    const SphericalViewMasking& masking = {});

}  // namespace nimbrel::inputprep
