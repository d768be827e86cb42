#include "app/platform/media/ffmpeg_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "app/base/file_system.h"
#include "app/platform/media/media_error.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace nimbrel::media::detail {

namespace {

// What FFmpeg reads through: the checked descriptor and the caller's stop.
struct FileSource {
  int fd = -1;
  MediaStopRequested stopRequested;
  ~FileSource() {
    if (fd >= 0) ::close(fd);
  }
  bool stopped() const { return stopRequested && stopRequested(); }
};

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* source = static_cast<FileSource*>(opaque);
  if (source->stopped()) return AVERROR_EXIT;
  for (;;) {
    const ssize_t got = ::read(source->fd, buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* source = static_cast<FileSource*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status {};
    return ::fstat(source->fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(source->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

int interrupted(void* opaque) { return static_cast<FileSource*>(opaque)->stopped() ? 1 : 0; }

// The I/O context made for a FileSource, and the source with it.
void freeFileInput(AVIOContext* io) {
  if (!io) return;
  delete static_cast<FileSource*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

constexpr int kReadBufferBytes = 64 * 1024;

}  // namespace

void FormatContextCloser::operator()(AVFormatContext* context) const {
  AVIOContext* io = context->pb;  // always ours: every context comes from openInput
  avformat_close_input(&context);
  freeFileInput(io);
}

FormatContextPointer openInput(const std::filesystem::path& file, MediaStopRequested stopRequested) {
  // FFmpeg's own log lines would reach the terminal; its failures reach callers as MediaError.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });

  auto source = std::make_unique<FileSource>();
  source->stopRequested = std::move(stopRequested);
  try {
    source->fd = base::openRegularFileForReading(file);
  } catch (const std::system_error& e) {
    throw MediaError(MediaError::Kind::cannotOpen,
                     "Could not open " + file.filename().string() + " (" + e.code().message() + ").");
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBufferBytes));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, kReadBufferBytes, 0, source.get(), readPacket, nullptr, seekTo)
                           : nullptr;
  if (!io) {
    av_free(buffer);
    throw mediaError(MediaError::Kind::cannotOpen, "Could not open", file, AVERROR(ENOMEM));
  }
  FileSource* const held = source.release();  // owned by the I/O context from here
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) {
    freeFileInput(io);
    throw mediaError(MediaError::Kind::cannotOpen, "Could not open", file, AVERROR(ENOMEM));
  }
  raw->pb = io;
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{interrupted, held};
  // The name still guides the format probe, as it would for FFmpeg's own file reader.
  int status = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
  if (status < 0) {
    // FFmpeg freed the context on failure, but never a caller's I/O context.
    freeFileInput(io);
    throw mediaError(MediaError::Kind::cannotOpen, "Could not open", file, status);
  }
  FormatContextPointer context(raw);
  status = avformat_find_stream_info(context.get(), nullptr);
  if (status < 0) {
    throw mediaError(MediaError::Kind::cannotOpen, "Could not read the streams of", file, status);
  }
  if (held->stopped()) throw mediaError(MediaError::Kind::cannotOpen, "Could not open", file, AVERROR_EXIT);
  return context;
}

bool isVideoTrack(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

}  // namespace nimbrel::media::detail
