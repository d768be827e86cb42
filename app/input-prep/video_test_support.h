// Test clips for the video tests, written with the media layer's test writer.
#pragma once

#include <filesystem>

#include "app/platform/media/test_video_writer.h"

namespace nimbrel::inputprep::testing {

// A sharpness that differs from frame to frame and is unique within 61 frames.
inline int frameContrast(int index) { return 20 + (index * 37) % 61; }

// Lossless 128 x 64 frames at 30 fps: the frame's index as bars in the top quarter, below them a
// one-pixel checkerboard whose contrast is `frameContrast(index)`, so the sharpest candidate of a
// slot is known.
inline media::testing::TestVideoSpec scoredClipSpec(int frameCount) {
  media::testing::TestVideoSpec spec;
  spec.width = 128;
  spec.height = 64;
  spec.frameCount = frameCount;
  spec.paint = [](int index, image::Image& rgb) {
    image::Image bars = image::makeImage(rgb.width, rgb.height, 3);
    media::testing::paintIndexBars(index, bars);
    for (std::int64_t y = 0; y < rgb.height; ++y) {
      for (std::int64_t x = 0; x < rgb.width; ++x) {
        std::uint8_t value = y < rgb.height / 4 ? bars.pixel(x, y)[0]
                             : ((x + y) % 2 == 0 ? static_cast<std::uint8_t>(100 + frameContrast(index))
                                                 : std::uint8_t{100});
        std::fill_n(rgb.pixel(x, y), 3, value);
      }
    }
  };
  return spec;
}

// The index bars of the top quarter of a written frame.
inline int readTopIndexBars(const image::Image& rgb) {
  image::Image top = image::makeImage(rgb.width, rgb.height / 4, rgb.channels);
  std::copy_n(rgb.pixels.begin(), top.pixels.size(), top.pixels.begin());
  return media::testing::readIndexBars(top);
}

}  // namespace nimbrel::inputprep::testing
