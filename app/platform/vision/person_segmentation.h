// People in a picture: HOG people-detector boxes, each refined by GrabCut on its crop.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

// The detector's boxes (upright people), clipped to the picture and sorted by position, so the
// order never depends on how the detector's threads finished.
std::vector<cv::Rect> detectPeople(const cv::Mat& picture);

// The box grown by personBoxGrowth of its width and of its height (half on each side),
// clipped to `bounds`.
cv::Rect grownPersonBox(const cv::Rect& box, cv::Size bounds);

// Adds the person in `box` to `mask` (one channel, the picture's size; the larger value wins):
// GrabCut on the grown crop, reduced to at most personRefinementMaximumPixelSize, with the box
// as its rectangle, brought back to the crop's size with smooth edges. A crop that leaves
// GrabCut too few pixels inside or outside the box marks the whole box. `checkpoint` is passed
// between GrabCut's iterations.
void addRefinedPerson(const cv::Mat& picture, const cv::Rect& box, cv::Mat& mask,
                      const RequestCheckpoint& checkpoint = {});

// 255 on every person found, 0 elsewhere; the picture's size. `checkpoint` is passed before
// each person's refinement and inside it.
cv::Mat personMask(const cv::Mat& picture, const RequestCheckpoint& checkpoint = {});

}  // namespace nimbrel::vision
