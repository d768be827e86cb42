// What a media file says about itself: its duration and its video tracks with their size, frame
// rate and display transform. Read once when the asset is opened; the file is not kept open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app/platform/media/display_transform.h"

namespace nimbrel::media {

struct VideoTrack {
  int streamIndex = 0;
  std::int64_t naturalWidth = 0;  // the stored picture, before the display transform
  std::int64_t naturalHeight = 0;
  // The stream's average frame rate, else its real (base) frame rate; none when neither is a
  // positive number.
  std::optional<double> nominalFrameRate;
  DisplayTransform preferredTransform;  // identity when the file stores none
};

class VideoAsset {
 public:
  // Throws MediaError cannotOpen when the file cannot be opened or its streams cannot be read, is
  // not a regular file (named, and never waited on), or `stopRequested` (asked before each read
  // and between the steps of the stream probe) ended the open.
  static VideoAsset open(const std::filesystem::path& file, const std::function<bool()>& stopRequested = {});

  const std::filesystem::path& file() const { return file_; }
  // The container's duration in seconds; none when it does not state one.
  std::optional<double> durationSeconds() const { return durationSeconds_; }
  // The picture streams in file order (cover images of audio files are not tracks).
  const std::vector<VideoTrack>& videoTracks() const { return videoTracks_; }

 private:
  std::filesystem::path file_;
  std::optional<double> durationSeconds_;
  std::vector<VideoTrack> videoTracks_;
};

}  // namespace nimbrel::media
