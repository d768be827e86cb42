// The app's stand-in for the platform's person-segmentation and foreground-instance requests:
// one interface, an OpenCV implementation (opencv_vision_segmenter.h) and a fake for tests
// (fake_vision_segmenter.h). Callers turn the buffers into masks of the size they need.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/platform/image/image.h"
#include "app/platform/vision/pixel_buffer.h"

namespace nimbrel::vision {

// A request that could not be performed (an image it cannot take, or the library failed). The
// message is the user-facing description.
class VisionRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called by a request between its passes (each GrabCut iteration, each person found), so a
// caller can stop a request that takes seconds: it throws, and the request ends with that
// exception and answers nothing. Empty: the request runs to its end.
using RequestCheckpoint = std::function<void()>;

class VisionSegmenter {
 public:
  virtual ~VisionSegmenter() = default;

  // High where a person is, at the size the request analysed (not necessarily the image's);
  // none when the request produced no observation. Throws VisionRequestError, or what
  // `checkpoint` throws.
  virtual std::optional<PixelBuffer> personSegmentation(const image::Image& image,
                                                        const RequestCheckpoint& checkpoint = {}) = 0;

  // High on the foreground instances, 0 on the background, at the size the request analysed;
  // none when it found no instance. Throws VisionRequestError, or what `checkpoint` throws.
  virtual std::optional<PixelBuffer> foregroundInstances(const image::Image& image,
                                                         const RequestCheckpoint& checkpoint = {}) = 0;
};

}  // namespace nimbrel::vision
