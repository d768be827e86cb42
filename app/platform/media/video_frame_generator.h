// Exact frames of a video's first video track: the picture at time t is the frame with the
// largest presentation time not after t, times counted from the stream's first timestamp, with
// no tolerance either way.
//
// Requests usually come in increasing order (candidate times of a sharp-frame plan), so the
// generator keeps one decoding cursor and moves it forward; it seeks only when asked for an
// earlier time or when a key frame lies between the cursor and the requested time, where seeking
// is cheaper than decoding everything in between.
//
// Pictures come out as 8-bit RGB, converted with the colour matrix and range the stream states
// (BT.709 for unlabelled pictures of 720 rows or more, BT.601 below that).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/platform/media/frame_source.h"

namespace nimbrel::media {

class VideoFrameGenerator : public FrameSource {
 public:
  struct Options {
    // Turn the picture as the track's display transform says (upright, as a viewer shows it).
    bool appliesPreferredTrackTransform = false;
    // Seek for every request instead of moving the cursor forward: for comparisons only.
    bool seeksForEveryRequest = false;
  };
  struct Statistics {
    std::int64_t seeks = 0;
    std::int64_t decodedFrames = 0;
  };

  // Opens the file and its first video track's decoder. Throws MediaError: cannotOpen,
  // noVideoTrack, cannotDecode (no decoder for the stream).
  VideoFrameGenerator(const std::filesystem::path& file, Options options);
  ~VideoFrameGenerator() override;
  VideoFrameGenerator(const VideoFrameGenerator&) = delete;
  VideoFrameGenerator& operator=(const VideoFrameGenerator&) = delete;

  // Throws MediaError cannotDecode (broken data, failed seek) or noFrame.
  image::Image copyImageAtTime(MediaTime time) override;
  void copyImageAtTimeInto(MediaTime time, image::Image& picture) override;
  // The frame's presentation time in the stream's time base (none when every request seeks);
  // the cursor stays on the frame, so the picture of the same time then costs no more decoding.
  std::optional<std::int64_t> frameAtTime(MediaTime time) override;

  Statistics statistics() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nimbrel::media
