/*
 * Opens a media file, copies its duration and the properties of its video tracks into plain
 * values, and lets the FFmpeg context go on return. Nothing in the result depends on the file
 * staying open. Values the container leaves out stay empty or at their defaults.
 */
#include "app/platform/media/video_asset.h"

#include <cstring>

#include "app/platform/media/ffmpeg_input.h"

extern "C" {
#include <libavutil/display.h>
}

namespace nimbrel::media {

namespace {

// A rate such as 0/0 counts as unknown, and testing `den` keeps av_q2d from dividing by zero;
// 30000/1001 gives about 29.97.
std::optional<double> positiveRate(AVRational rate) {
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  return av_q2d(rate);
}

}  // namespace

VideoAsset VideoAsset::open(const std::filesystem::path& file, const std::function<bool()>& stopRequested) {
  detail::FormatContextPointer context = detail::openInput(file, stopRequested);
  VideoAsset asset;
  asset.file_ = file;
  if (context->duration != AV_NOPTS_VALUE && context->duration >= 0) {
    asset.durationSeconds_ = static_cast<double>(context->duration) / AV_TIME_BASE;
  }
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if (!detail::isVideoTrack(stream)) continue;
    VideoTrack track;
    track.streamIndex = static_cast<int>(i);
    track.naturalWidth = stream->codecpar->width;
    track.naturalHeight = stream->codecpar->height;
    track.nominalFrameRate = positiveRate(stream->avg_frame_rate);
    if (!track.nominalFrameRate) track.nominalFrameRate = positiveRate(stream->r_frame_rate);
    std::size_t size = 0;
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (matrix != nullptr && size >= 9 * sizeof(std::int32_t)) {
      std::int32_t entries[9];
      // Copied out because a byte buffer does not promise the alignment of 32-bit integers.
      std::memcpy(entries, matrix, sizeof entries);
      track.preferredTransform = displayTransformFromMatrix(entries);
    }
    asset.videoTracks_.push_back(track);
  }
  return asset;
}

}  // namespace nimbrel::media
