// The error of ordinary-video frame extraction. The message (what()) is the user-facing text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace nimbrel::inputprep {

class VideoFrameExtractorError : public std::runtime_error {
 public:
  enum class Kind {
    invalidDuration,                 // URL of the video
    invalidFrameRate,                // the output rate
    couldNotCreateImageDestination,  // URL of the frame file
    couldNotWriteFrame,              // URL of the frame file
    couldNotExtractFrame,
    couldNotResizeFrame,
  };

  static VideoFrameExtractorError invalidDuration(std::filesystem::path video);
  static VideoFrameExtractorError invalidFrameRate(std::int64_t framesPerSecond);
  static VideoFrameExtractorError couldNotCreateImageDestination(std::filesystem::path frame);
  static VideoFrameExtractorError couldNotWriteFrame(std::filesystem::path frame);
  static VideoFrameExtractorError couldNotExtractFrame();
  static VideoFrameExtractorError couldNotResizeFrame();

  Kind kind() const { return kind_; }
  const std::optional<std::filesystem::path>& url() const { return url_; }
  std::optional<std::int64_t> framesPerSecond() const { return framesPerSecond_; }

 private:
  VideoFrameExtractorError(Kind kind, std::optional<std::filesystem::path> url,
                           std::optional<std::int64_t> framesPerSecond);

  Kind kind_;
  std::optional<std::filesystem::path> url_;
  std::optional<std::int64_t> framesPerSecond_;
};

}  // namespace nimbrel::inputprep
