#include "app/platform/media/video_frame_generator.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <tbb/parallel_for.h>
#include <utility>
#include <vector>

#include "app/platform/media/display_transform.h"
#include "app/platform/media/ffmpeg_input.h"
#include "app/platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}
#include <opencv2/core.hpp>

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

// Bicubic chroma at full horizontal resolution with accurate rounding: how every picture of this
// layer is converted.
constexpr int scaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

// The converters write planar G, B, R rather than packed RGB: at these flags the library's
// writer for packed 24-bit RGB is plain C, its planar writer is vectorised (about five times
// faster at 4K), and both give the same bytes for every input format and CPU level, which the
// tests hold against a packed conversion. Each band then interleaves its own rows.
constexpr AVPixelFormat scaleOutputFormat = AV_PIX_FMT_GBRP;
constexpr std::size_t planePadding = 64;

// A 4K frame is converted in bands of this many rows, each by its own converter on one of the
// pool's threads: enough bands that a thread held up by the rest of the machine delays little,
// few enough that the source rows a band reads beyond its own stay a small share.
constexpr int bandRows = 64;

void noFree(void*, std::uint8_t*) {}

// Rows of planar G, B, R into packed RGB, with the library's vectorised merge (a plain loop of
// byte stores took twice as long, a share of the whole extraction worth having).
void interleaveRows(const std::uint8_t* g, const std::uint8_t* b, const std::uint8_t* r,
                    std::size_t planeStride, std::uint8_t* rgb, int width, int rows) {
  auto plane = [&](const std::uint8_t* data) {
    return cv::Mat(rows, width, CV_8UC1, const_cast<std::uint8_t*>(data), planeStride);
  };
  const cv::Mat planes[3] = {plane(r), plane(g), plane(b)};
  cv::Mat packed(rows, width, CV_8UC3, rgb);
  cv::merge(planes, 3, packed);
}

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
  // One converter per band of rows, all made for the same frame shape.
  std::vector<std::unique_ptr<SwsContext, ScaleFree>> scales;
  int bandHeight = 0;
  // The converters' planar output, G then B then R, each a whole frame; the bands write apart.
  std::vector<std::uint8_t> planes;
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

  // Converters for every band of a frame of this shape; false when the format cannot be converted.
  bool makeScales(int width, int height, AVPixelFormat format) {
    scales.clear();
    auto make = [&] {
      return std::unique_ptr<SwsContext, ScaleFree>(sws_getContext(
          width, height, format, width, height, scaleOutputFormat, scaleFlags, nullptr, nullptr, nullptr));
    };
    auto first = make();
    if (!first) return false;
    // Bands start on rows the converter can begin an output slice at.
    const int align = static_cast<int>(std::max(sws_receive_slice_alignment(first.get()), 1u));
    bandHeight = (bandRows + align - 1) / align * align;
    const int count = (height + bandHeight - 1) / bandHeight;
    scales.push_back(std::move(first));
    for (int band = 1; band < count; ++band) {
      scales.push_back(make());
      if (!scales.back()) return false;
    }
    return true;
  }

  // Each band's converter reads the whole source frame and writes only its own rows, as the
  // library's own slice threads do, so the pixels are those of one converter over the frame. The
  // converters take reference-counted frames: the planes are lent to them as the output frame's
  // buffers, without a copy and without handing over ownership.
  void scaleInto(const AVFrame* frame, image::Image& rgb) {
    const auto width = static_cast<std::size_t>(rgb.width);
    const auto height = static_cast<std::size_t>(rgb.height);
    // The vectorised writer stores whole registers, past the end of a row that is not a multiple
    // of their width: rows padded to 64 bytes keep those stores out of the next row, which
    // another band writes at the same time, and out of the next plane.
    const std::size_t stride = (width + planePadding - 1) / planePadding * planePadding;
    const std::size_t planeSize = stride * height;
    if (planes.size() != planeSize * 3) {
      planes.clear();
      planes.shrink_to_fit();
      planes.resize(planeSize * 3);
    }
    std::unique_ptr<AVFrame, FrameFree> output(av_frame_alloc());
    if (!output) fail("Could not convert the pictures of", AVERROR(ENOMEM));
    for (int plane = 0; plane < 3; ++plane) {
      std::uint8_t* data = planes.data() + static_cast<std::size_t>(plane) * planeSize;
      output->buf[plane] = av_buffer_create(data, planeSize, noFree, nullptr, 0);
      if (output->buf[plane] == nullptr) fail("Could not convert the pictures of", AVERROR(ENOMEM));
      output->data[plane] = data;
      output->linesize[plane] = static_cast<int>(stride);
    }
    output->width = static_cast<int>(width);
    output->height = static_cast<int>(height);
    output->format = scaleOutputFormat;
    const std::uint8_t* g = planes.data();
    const std::uint8_t* b = g + planeSize;
    const std::uint8_t* r = b + planeSize;
    std::atomic<int> failure{0};
    tbb::parallel_for(0, static_cast<int>(scales.size()), [&](int band) {
      SwsContext* context = scales[static_cast<std::size_t>(band)].get();
      const int start = band * bandHeight;
      const int rows = std::min(bandHeight, output->height - start);
      int status = sws_frame_start(context, output.get(), frame);
      if (status >= 0) status = sws_send_slice(context, 0, static_cast<unsigned>(frame->height));
      if (status >= 0) {
        status = sws_receive_slice(context, static_cast<unsigned>(start), static_cast<unsigned>(rows));
      }
      sws_frame_end(context);
      if (status < 0) {
        failure = status;
        return;
      }
      const std::size_t offset = static_cast<std::size_t>(start) * stride;
      interleaveRows(g + offset, b + offset, r + offset, stride,
                     rgb.pixels.data() + static_cast<std::size_t>(start) * width * 3,
                     static_cast<int>(width), rows);
    });
    if (failure != 0) fail("Could not convert the pictures of", failure);
  }

  void convert(const AVFrame* frame, image::Image& picture) {
    const int width = frame->width, height = frame->height;
    if (width <= 0 || height <= 0) {
      throw MediaError(MediaError::Kind::cannotDecode,
                       "A frame of " + file.filename().string() + " has no pixels.");
    }
    const bool contextChanged =
        scales.empty() || width != scaleWidth || height != scaleHeight || frame->format != scaleFormat;
    if (contextChanged) {
      if (!makeScales(width, height, static_cast<AVPixelFormat>(frame->format))) {
        scales.clear();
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
      for (const auto& scale : scales) {
        sws_setColorspaceDetails(scale.get(), sws_getCoefficients(colorspace), fullRange,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      }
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

  // Moves the cursor to the frame shown at `time` and returns it.
  const AVFrame* frameAt(MediaTime time);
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

const AVFrame* VideoFrameGenerator::State::frameAt(MediaTime time) {
  const std::int64_t first = streamFirstTimestamp();
  // The largest stream time not after the requested time, exactly, in the stream's time base.
  const AVRational base = stream->time_base;
  const std::int64_t units = time.value < 0 || time.timescale <= 0 ? 0 : time.value;
  const std::int64_t timescale = time.timescale <= 0 ? 1 : time.timescale;
  const std::int64_t target =
      first + av_rescale_rnd(units, base.den, timescale * base.num, AV_ROUND_DOWN);

  if (options.seeksForEveryRequest || needsSeek(target)) seek(target);
  advanceTo(target);
  if (!hasCurrent && !atStreamStart) {
    // A seek landed after the time asked for: decode from the start instead.
    seekToStart();
    advanceTo(target);
  }
  if (hasCurrent) return current.get();
  // Nothing before the time: only when the stated start lies before the first frame.
  if (hasPending) return pending.get();
  throw MediaError(MediaError::Kind::noFrame, "No frame of " + file.filename().string() +
                                                  " exists at " + std::to_string(time.seconds()) +
                                                  " s.");
}

image::Image VideoFrameGenerator::copyImageAtTime(MediaTime time) {
  image::Image picture;
  state_->convert(state_->frameAt(time), picture);
  return picture;
}

void VideoFrameGenerator::copyImageAtTimeInto(MediaTime time, image::Image& picture) {
  state_->convert(state_->frameAt(time), picture);
}

std::optional<std::int64_t> VideoFrameGenerator::frameAtTime(MediaTime time) {
  // A seek per request is for comparisons: asking first would double the seeks.
  if (state_->options.seeksForEveryRequest) return std::nullopt;
  return state_->frameAt(time)->pts;
}

VideoFrameGenerator::Statistics VideoFrameGenerator::statistics() const {
  return state_->statistics;
}

}  // namespace nimbrel::media
