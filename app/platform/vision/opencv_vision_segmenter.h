// The segmenter on OpenCV. People: the built-in HOG people detector on a copy of at most 1024
// pixels, each box grown by 10% and refined by GrabCut on its crop (at most 256 pixels).
// Foreground: GrabCut from a rectangle inset 10% on a copy of at most 320 pixels; a result that
// covers under 2% or over 90% of the picture is no instance. GrabCut draws from OpenCV's random
// generator, which is reseeded before every run, so the same picture gives the same mask.
//
// The HOG detector was trained on upright, whole people of at least about 96 pixels in height
// (64 x 128 windows); people lying down, upside down or much smaller are not found.
#pragma once

#include <cstdint>

#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

inline constexpr std::int64_t personDetectionMaximumPixelSize = 1024;
inline constexpr double personBoxGrowth = 0.10;
inline constexpr std::int64_t personRefinementMaximumPixelSize = 256;
inline constexpr std::int64_t foregroundMaximumPixelSize = 320;
inline constexpr double foregroundRectangleInset = 0.10;
inline constexpr double foregroundMinimumCoverage = 0.02;
inline constexpr double foregroundMaximumCoverage = 0.90;

class OpenCVVisionSegmenter : public VisionSegmenter {
 public:
  // The person buffer is 8-bit at the size of the detection copy: 0 where nobody was found.
  // The checkpoint is passed before each person's refinement and between GrabCut's iterations.
  std::optional<PixelBuffer> personSegmentation(const image::Image& image,
                                                const RequestCheckpoint& checkpoint = {}) override;
  // The foreground buffer is 8-bit (0 or 255) at the size of the analysis copy. The checkpoint
  // is passed between GrabCut's iterations.
  std::optional<PixelBuffer> foregroundInstances(const image::Image& image,
                                                 const RequestCheckpoint& checkpoint = {}) override;
};

}  // namespace nimbrel::vision
