/*
 * Turns FFmpeg status codes into readable reasons and builds the layer's exception from them,
 * naming the file without its directories.
 */
#include "app/platform/media/media_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace nimbrel::media {

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

MediaError mediaError(MediaError::Kind kind, const std::string& what,
                      const std::filesystem::path& file, int code) {
  // Returned rather than thrown, so callers write the throw themselves.
  return MediaError(kind, what + " " + file.filename().string() + " (" + ffmpegErrorText(code) + ").");
}

}  // namespace nimbrel::media
