#include "app/platform/media/video_frame_generator.h"

#include <cstring>
#include <optional>
#include <utility>

#include "app/platform/media/display_transform.h"
#include "app/platform/media/ffmpeg_input.h"
#include "app/platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace nimbrel::media {

namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleFree {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// The converter's options. Bicubic chroma at full horizontal resolution with accurate rounding is
// what every picture of this layer is made with; the rows are spread over the machine's threads
// (each output row depends only on the input, so the pixels are those of one thread).
constexpr int scaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

SwsContext* makeScaleContext(int width, int height, AVPixelFormat format) {
  SwsContext* context = sws_alloc_context();
  if (context == nullptr) return nullptr;
  const bool set = av_opt_set_int(context, "srcw", width, 0) >= 0 &&
                   av_opt_set_int(context, "srch", height, 0) >= 0 &&
                   av_opt_set_int(context, "src_format", format, 0) >= 0 &&
                   av_opt_set_int(context, "dstw", width, 0) >= 0 &&
                   av_opt_set_int(context, "dsth", height, 0) >= 0 &&
                   av_opt_set_int(context, "dst_format", AV_PIX_FMT_RGB24, 0) >= 0 &&
                   av_opt_set_int(context, "sws_flags", scaleFlags, 0) >= 0 &&
                   av_opt_set_int(context, "threads", 0, 0) >= 0;  // 0: one per core
  if (!set || sws_init_context(context, nullptr, nullptr) < 0) {
    sws_freeContext(context);
    return nullptr;
  }
  return context;
}

void noFree(void*, std::uint8_t*) {}

bool isFullRangeFormat(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
         format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
         format == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

struct VideoFrameGenerator::State {
  std::filesystem::path file;
  Options options;
  detail::FormatContextPointer format;
  AVStream* stream = nullptr;
  std::unique_ptr<AVCodecContext, CodecContextFree> codec;
  std::unique_ptr<AVPacket, PacketFree> packet;
  // The cursor: `current` is the newest frame handed to the decoder's output at or before the
  // last requested time, `pending` the first frame after it (already decoded, kept for later).
  std::unique_ptr<AVFrame, FrameFree> current, pending;
  std::int64_t currentTime = 0, pendingTime = 0;
  bool hasCurrent = false, hasPending = false;
  bool demuxEnded = false, flushSent = false;
  bool atStreamStart = true;  // nothing read since opening or since a seek to the start
  std::optional<std::int64_t> firstTimestamp;
  std::int64_t lastTimestamp = 0;
  DisplayTransform transform;
  std::unique_ptr<SwsContext, ScaleFree> scale;
  int scaleWidth = 0, scaleHeight = 0, scaleFormat = -1;
  int scaleColorspace = -1, scaleFullRange = -1;
  Statistics statistics;

  [[noreturn]] void fail(const std::string& what, int status) const {
    throw mediaError(MediaError::Kind::cannotDecode, what, file, status);
  }

  // The next frame in presentation order into `frame`; false at the end of the stream.
  bool decodeNext(AVFrame* frame) {
    while (true) {
      int status = avcodec_receive_frame(codec.get(), frame);
      if (status == 0) {
        std::int64_t time = frame->best_effort_timestamp;
        if (time == AV_NOPTS_VALUE) time = frame->pts;
        if (time == AV_NOPTS_VALUE) time = lastTimestamp + 1;
        frame->pts = time;
        lastTimestamp = time;
        ++statistics.decodedFrames;
        return true;
      }
      if (status == AVERROR_EOF) return false;
      if (status != AVERROR(EAGAIN)) fail("Could not decode a frame of", status);
      if (demuxEnded) {
        if (flushSent) return false;
        flushSent = true;
        status = avcodec_send_packet(codec.get(), nullptr);
        if (status < 0 && status != AVERROR_EOF) fail("Could not decode", status);
        continue;
      }
      status = av_read_frame(format.get(), packet.get());
      atStreamStart = false;
      if (status == AVERROR_EOF) {
        demuxEnded = true;
        continue;
      }
      if (status < 0) fail("Could not read", status);
      if (packet->stream_index == stream->index) {
        status = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (status < 0 && status != AVERROR(EAGAIN)) fail("Could not decode", status);
      } else {
        av_packet_unref(packet.get());
      }
    }
  }

  void seek(std::int64_t target) {
    ++statistics.seeks;
    int status = av_seek_frame(format.get(), stream->index, target, AVSEEK_FLAG_BACKWARD);
    if (status < 0) {
      // Before the first key frame (or a container without an index): start over.
      status = av_seek_frame(format.get(), stream->index, firstTimestamp.value_or(0),
                             AVSEEK_FLAG_BACKWARD);
      if (status < 0) status = avformat_seek_file(format.get(), -1, INT64_MIN, 0, 0, 0);
      if (status < 0) fail("Could not seek in", status);
    }
    avcodec_flush_buffers(codec.get());
    hasCurrent = hasPending = false;
    demuxEnded = flushSent = false;
    atStreamStart = false;
  }

  void seekToStart() {
    seek(firstTimestamp.value_or(0));
    atStreamStart = true;
  }

  bool needsSeek(std::int64_t target) const {
    if (!hasCurrent && !hasPending) return !atStreamStart;
    std::int64_t oldest = hasCurrent ? currentTime : pendingTime;
    if (target < oldest) return true;
    if (hasPending && pendingTime > target) return false;  // the answer is at hand
    std::int64_t newest = hasPending ? pendingTime : currentTime;
    int index = av_index_search_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
    if (index < 0) return false;
    const AVIndexEntry* entry = avformat_index_get_entry(stream, index);
    return entry != nullptr && entry->timestamp > newest;
  }

  // Moves the cursor until `current` is the last frame not after `target`.
  void advanceTo(std::int64_t target) {
    while (true) {
      if (!hasPending) {
        if (!decodeNext(pending.get())) return;
        hasPending = true;
        pendingTime = pending->pts;
      }
      if (pendingTime > target) return;
      std::swap(current, pending);
      currentTime = pendingTime;
      hasCurrent = true;
      hasPending = false;
      av_frame_unref(pending.get());
    }
  }

  std::int64_t streamFirstTimestamp() {
    if (firstTimestamp) return *firstTimestamp;
    if (stream->start_time != AV_NOPTS_VALUE) {
      firstTimestamp = stream->start_time;
    } else {
      // No stated start: the first frame's time is the start.
      if (!hasCurrent && !hasPending) {
        if (!atStreamStart) seekToStart();
        if (decodeNext(pending.get())) {
          hasPending = true;
          pendingTime = pending->pts;
        }
      }
      firstTimestamp = hasCurrent ? currentTime : (hasPending ? pendingTime : 0);
    }
    return *firstTimestamp;
  }

  // The threaded converter works on reference-counted frames: the picture's own bytes are lent
  // to it as the output frame's buffer, without a copy and without handing over ownership.
  void scaleInto(const AVFrame* frame, image::Image& rgb) {
    std::unique_ptr<AVFrame, FrameFree> output(av_frame_alloc());
    if (!output) fail("Could not convert the pictures of", AVERROR(ENOMEM));
    output->buf[0] = av_buffer_create(rgb.pixels.data(), rgb.pixels.size(), noFree, nullptr, 0);
    if (output->buf[0] == nullptr) fail("Could not convert the pictures of", AVERROR(ENOMEM));
    output->data[0] = rgb.pixels.data();
    output->linesize[0] = static_cast<int>(rgb.width) * 3;
    output->width = static_cast<int>(rgb.width);
    output->height = static_cast<int>(rgb.height);
    output->format = AV_PIX_FMT_RGB24;
    const int status = sws_scale_frame(scale.get(), output.get(), frame);
    if (status < 0) fail("Could not convert the pictures of", status);
  }

  void convert(const AVFrame* frame, image::Image& picture) {
    const int width = frame->width, height = frame->height;
    if (width <= 0 || height <= 0) {
      throw MediaError(MediaError::Kind::cannotDecode,
                       "A frame of " + file.filename().string() + " has no pixels.");
    }
    const bool contextChanged =
        !scale || width != scaleWidth || height != scaleHeight || frame->format != scaleFormat;
    if (contextChanged) {
      scale.reset(makeScaleContext(width, height, static_cast<AVPixelFormat>(frame->format)));
      if (!scale) {
        throw MediaError(MediaError::Kind::cannotDecode,
                         "Could not convert the pictures of " + file.filename().string() + ".");
      }
      scaleWidth = width;
      scaleHeight = height;
      scaleFormat = frame->format;
    }

    int colorspace = frame->colorspace;
    if (colorspace == AVCOL_SPC_UNSPECIFIED || colorspace == AVCOL_SPC_RESERVED) {
      colorspace = height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    }
    int fullRange =
        (frame->color_range == AVCOL_RANGE_JPEG || isFullRangeFormat(frame->format)) ? 1 : 0;
    if (contextChanged || colorspace != scaleColorspace || fullRange != scaleFullRange) {
      // Without this the converter assumes BT.601 limited range and colours shift.
      sws_setColorspaceDetails(scale.get(), sws_getCoefficients(colorspace), fullRange,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      scaleColorspace = colorspace;
      scaleFullRange = fullRange;
    }
    if (options.appliesPreferredTrackTransform && !(transform == DisplayTransform{})) {
      image::Image rgb = image::makeImage(width, height, 3);
      scaleInto(frame, rgb);
      picture = applyDisplayTransform(rgb, transform);
      return;
    }
    // Every sample is written by the converter, so a picture of the right shape is reused as it is.
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (picture.width != width || picture.height != height || picture.channels != 3 ||
        picture.pixels.size() != size) {
      picture = image::makeImage(width, height, 3);
    }
    scaleInto(frame, picture);
  }

  // The picture shown at `time`, written into `picture`.
  void pictureAt(MediaTime time, image::Image& picture);
};

VideoFrameGenerator::VideoFrameGenerator(const std::filesystem::path& file, Options options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.file = file;
  s.options = options;
  s.format = detail::openInput(file);
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    if (detail::isVideoTrack(s.format->streams[i])) {
      s.stream = s.format->streams[i];
      break;
    }
  }
  if (s.stream == nullptr) {
    throw MediaError(MediaError::Kind::noVideoTrack,
                     file.filename().string() + " has no video track.");
  }
  // Only the chosen stream is read; the demuxer skips the others.
  for (unsigned i = 0; i < s.format->nb_streams; ++i) {
    if (s.format->streams[i] != s.stream) s.format->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVCodec* decoder = avcodec_find_decoder(s.stream->codecpar->codec_id);
  if (decoder == nullptr) {
    throw MediaError(MediaError::Kind::cannotDecode,
                     "No decoder for the video of " + file.filename().string() + ".");
  }
  s.codec.reset(avcodec_alloc_context3(decoder));
  if (!s.codec) s.fail("Could not decode", AVERROR(ENOMEM));
  int status = avcodec_parameters_to_context(s.codec.get(), s.stream->codecpar);
  if (status < 0) s.fail("Could not decode", status);
  s.codec->pkt_timebase = s.stream->time_base;
  s.codec->thread_count = 0;  // as many as the machine has
  s.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  status = avcodec_open2(s.codec.get(), decoder, nullptr);
  if (status < 0) s.fail("Could not open the decoder for", status);
  s.packet.reset(av_packet_alloc());
  s.current.reset(av_frame_alloc());
  s.pending.reset(av_frame_alloc());
  if (!s.packet || !s.current || !s.pending) s.fail("Could not decode", AVERROR(ENOMEM));

  std::size_t size = 0;
  const std::uint8_t* matrix = av_stream_get_side_data(s.stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (matrix != nullptr && size >= 9 * sizeof(std::int32_t)) {
    std::int32_t entries[9];
    std::memcpy(entries, matrix, sizeof entries);
    s.transform = displayTransformFromMatrix(entries);
  }
}

VideoFrameGenerator::~VideoFrameGenerator() = default;

void VideoFrameGenerator::State::pictureAt(MediaTime time, image::Image& picture) {
  State& s = *this;
  const std::int64_t first = s.streamFirstTimestamp();
  // The largest stream time not after the requested time, exactly, in the stream's time base.
  const AVRational base = s.stream->time_base;
  const std::int64_t units = time.value < 0 || time.timescale <= 0 ? 0 : time.value;
  const std::int64_t timescale = time.timescale <= 0 ? 1 : time.timescale;
  const std::int64_t target =
      first + av_rescale_rnd(units, base.den, timescale * base.num, AV_ROUND_DOWN);

  if (s.options.seeksForEveryRequest || s.needsSeek(target)) s.seek(target);
  s.advanceTo(target);
  if (!s.hasCurrent && !s.atStreamStart) {
    // A seek landed after the time asked for: decode from the start instead.
    s.seekToStart();
    s.advanceTo(target);
  }
  if (!s.hasCurrent) {
    // Nothing before the time: only when the stated start lies before the first frame.
    if (s.hasPending) return s.convert(s.pending.get(), picture);
    throw MediaError(MediaError::Kind::noFrame,
                     "No frame of " + s.file.filename().string() + " exists at " +
                         std::to_string(time.seconds()) + " s.");
  }
  s.convert(s.current.get(), picture);
}

image::Image VideoFrameGenerator::copyImageAtTime(MediaTime time) {
  image::Image picture;
  state_->pictureAt(time, picture);
  return picture;
}

void VideoFrameGenerator::copyImageAtTimeInto(MediaTime time, image::Image& picture) {
  state_->pictureAt(time, picture);
}

VideoFrameGenerator::Statistics VideoFrameGenerator::statistics() const {
  return state_->statistics;
}

}  // namespace nimbrel::media
