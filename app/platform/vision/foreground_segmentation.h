// The foreground of a picture: GrabCut from a rectangle inset on every side.
#pragma once

#include <opencv2/core.hpp>
#include <optional>

#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

// The rectangle inset by foregroundRectangleInset of the width and of the height on each side
// (rounded down); none when the picture is too small to leave a border on every side or to
// give GrabCut enough pixels.
std::optional<cv::Rect> foregroundRectangle(cv::Size size);

// Fraction of the mask's pixels that are not 0.
double maskCoverage(const cv::Mat& mask);

// 255 on the foreground, 0 on the background; none for no instance: a picture too small for
// the rectangle, or a result covering under foregroundMinimumCoverage or over
// foregroundMaximumCoverage of the picture. `checkpoint` is passed between GrabCut's iterations.
std::optional<cv::Mat> foregroundMask(const cv::Mat& picture,
                                      const RequestCheckpoint& checkpoint = {});

}  // namespace nimbrel::vision
