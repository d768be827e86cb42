// Opening a container with FFmpeg: one owner for the format context, the choice of video streams.
// Internal to the media layer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace nimbrel::media::detail {

// Closes the context and the file it reads through.
struct FormatContextCloser {
  void operator()(AVFormatContext* context) const;
};
using FormatContextPointer = std::unique_ptr<AVFormatContext, FormatContextCloser>;

// Asked by FFmpeg before each read and between the steps of its stream probe; true ends the work.
using MediaStopRequested = std::function<bool()>;

// Opens the file and reads its stream information; throws MediaError cannotOpen, also when
// `stopRequested` ended the open. Only a regular file is read: the descriptor FFmpeg reads through
// is the one whose kind was checked, so nothing swapped in after the check is read, and a FIFO is
// refused rather than waited on. `stopRequested` must outlive the context.
FormatContextPointer openInput(const std::filesystem::path& file, MediaStopRequested stopRequested = {});

// A picture stream: video, and not a cover image attached to an audio file.
bool isVideoTrack(const AVStream* stream);

}  // namespace nimbrel::media::detail
