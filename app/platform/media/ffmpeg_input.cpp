#include "app/platform/media/ffmpeg_input.h"

#include <mutex>
#include <system_error>

#include "app/base/file_system.h"
#include "app/platform/media/media_error.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace nimbrel::media::detail {

FormatContextPointer openInput(const std::filesystem::path& file) {
  // FFmpeg's own log lines would reach the terminal; its failures reach callers as MediaError.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

  // FFmpeg would wait on a FIFO for a writer for ever; only regular files are read.
  try {
    base::checkRegularFileIfPresent(file);
  } catch (const std::system_error& e) {
    throw MediaError(MediaError::Kind::cannotOpen,
                     "Could not open " + file.filename().string() + " (" + e.code().message() + ").");
  }
  AVFormatContext* raw = nullptr;
  int status = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
  if (status < 0) throw mediaError(MediaError::Kind::cannotOpen, "Could not open", file, status);
  FormatContextPointer context(raw);
  status = avformat_find_stream_info(context.get(), nullptr);
  if (status < 0) {
    throw mediaError(MediaError::Kind::cannotOpen, "Could not read the streams of", file, status);
  }
  return context;
}

bool isVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

}  // namespace nimbrel::media::detail
