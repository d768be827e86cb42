// GrabCut from a rectangle, made repeatable: its Gaussian mixtures are seeded by k-means, which
// draws from OpenCV's (per-thread) global random generator, so the generator is reseeded
// before every run.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

inline constexpr int grabCutIterations = 5;
inline constexpr std::uint64_t grabCutSeed = 0x4772616243757431ULL;

// GrabCut needs a few samples inside and outside the rectangle to fit its mixtures.
inline constexpr int grabCutMinimumSamples = 25;

// True when `rect` lies inside `size` with at least grabCutMinimumSamples pixels inside it and
// outside it.
bool grabCutCanRun(cv::Size size, const cv::Rect& rect);

// 255 where GrabCut labels a pixel foreground or probable foreground, 0 elsewhere (one channel,
// the picture's size). `picture` has three 8-bit channels; `rect` must pass grabCutCanRun.
// `checkpoint` is passed between the iterations; the mask is the same as that of one GrabCut of
// grabCutIterations iterations.
cv::Mat seededGrabCut(const cv::Mat& picture, const cv::Rect& rect,
                      const RequestCheckpoint& checkpoint = {});

}  // namespace nimbrel::vision
