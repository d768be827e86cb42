// A segmenter for tests: each request answers what its function says (nothing by default) and
// counts its calls and the image sizes it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/platform/vision/vision_segmenter.h"

namespace nimbrel::vision {

class FakeVisionSegmenter : public VisionSegmenter {
 public:
  using Answer = std::function<std::optional<PixelBuffer>(const image::Image&)>;

  Answer person;
  Answer foreground;
  std::vector<std::pair<std::int64_t, std::int64_t>> personImageSizes;
  std::vector<std::pair<std::int64_t, std::int64_t>> foregroundImageSizes;

  std::optional<PixelBuffer> personSegmentation(const image::Image& image) override {
    personImageSizes.emplace_back(image.width, image.height);
    return person ? person(image) : std::nullopt;
  }
  std::optional<PixelBuffer> foregroundInstances(const image::Image& image) override {
    foregroundImageSizes.emplace_back(image.width, image.height);
    return foreground ? foreground(image) : std::nullopt;
  }
};

}  // namespace nimbrel::vision
