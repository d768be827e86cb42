// Opening a container with FFmpeg: one owner for the format context, the choice of video streams.
// Internal to the media layer.
#pragma once

#include <filesystem>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace nimbrel::media::detail {

struct FormatContextCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using FormatContextPointer = std::unique_ptr<AVFormatContext, FormatContextCloser>;

// Opens the file and reads its stream information; throws MediaError cannotOpen.
FormatContextPointer openInput(const std::filesystem::path& file);

// A picture stream: video, and not a cover image attached to an audio file.
bool isVideoTrack(const AVStream* stream);

}  // namespace nimbrel::media::detail
