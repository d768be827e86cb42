// A segmenter for tests: each request answers what its function says (nothing by default) and
// counts its calls and the image sizes it was given. The answer stands for a request's first
// pass: the request then passes its checkpoint, where a caller that cancelled meanwhile (from
// the answer, say) stops it.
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

  std::optional<PixelBuffer> personSegmentation(const image::Image& image,
                                                const RequestCheckpoint& checkpoint = {}) override {
    personImageSizes.emplace_back(image.width, image.height);
    return answered(person, image, checkpoint);
  }
  std::optional<PixelBuffer> foregroundInstances(const image::Image& image,
                                                 const RequestCheckpoint& checkpoint = {}) override {
    foregroundImageSizes.emplace_back(image.width, image.height);
    return answered(foreground, image, checkpoint);
  }

 private:
  static std::optional<PixelBuffer> answered(const Answer& answer, const image::Image& image,
                                             const RequestCheckpoint& checkpoint) {
    std::optional<PixelBuffer> buffer = answer ? answer(image) : std::nullopt;
    if (checkpoint) checkpoint();
    return buffer;
  }
};

}  // namespace nimbrel::vision
