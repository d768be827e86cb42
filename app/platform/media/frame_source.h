// Something that hands out the picture of a video at a requested time. The frame pickers take
// this interface, so they can be tested with made-up pictures and failures.
#pragma once

#include <cstdint>
#include <optional>

#include "app/platform/image/image.h"
#include "app/platform/media/media_time.h"

namespace nimbrel::media {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The picture shown at `time`, as 8-bit RGB; throws the source's error when there is none.
  virtual image::Image copyImageAtTime(MediaTime time) = 0;
  // The same picture written into `picture`. A source may reuse the storage `picture` already
  // has, so a caller that goes through many frames of one size allocates and clears none of
  // them; `picture` holds nothing of use after a throw.
  virtual void copyImageAtTimeInto(MediaTime time, image::Image& picture) {
    picture = copyImageAtTime(time);
  }
  // Which frame `time` shows, when the source can tell without making the picture: two times
  // with the same answer show the same picture. None when it cannot tell; throws as
  // `copyImageAtTime` does when there is no frame.
  virtual std::optional<std::int64_t> frameAtTime(MediaTime /*time*/) { return std::nullopt; }
};

}  // namespace nimbrel::media
