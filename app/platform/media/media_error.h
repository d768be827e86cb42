// The media layer's error: a file that cannot be opened or read, a stream that cannot be decoded,
// a frame that cannot be produced. The message (what()) is the user-facing description and
// carries the library's own reason.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace nimbrel::media {

class MediaError : public std::runtime_error {
 public:
  enum class Kind {
    cannotOpen,     // the container cannot be opened or its streams cannot be read
    noVideoTrack,   // a frame was asked of a file without a video stream
    cannotDecode,   // the decoder refused the stream or its data
    noFrame,        // no frame exists at or before the requested time
  };
  MediaError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// FFmpeg's text for an error code.
std::string ffmpegErrorText(int code);

// "<what> <file name> (<reason>)."
MediaError mediaError(MediaError::Kind kind, const std::string& what,
                      const std::filesystem::path& file, int code);

}  // namespace nimbrel::media
