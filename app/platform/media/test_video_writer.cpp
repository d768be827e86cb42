/*
 * Encodes pictures painted in memory, or silence, into small media files through FFmpeg. Both
 * writers take the same path: container context, opened encoder, stream parameters copied from it,
 * output file, header, frames one at a time, a flush and the trailer. Later steps use what earlier
 * ones set up, so the order matters. One local object owns the FFmpeg structures and releases them
 * on return or when a failed call throws. Frame numbers can be painted as bars of bits and read
 * back from a decoded picture.
 */
#include "app/platform/media/test_video_writer.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace nimbrel::media::testing {

namespace {

void check(int status, const char* what) {
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
  }
}

// The pointers start out null and the release calls accept null, so destruction works after a
// failure at any step. `format` is tested because its `pb` is read, and `pb` has to be closed
// while the context that stores it still exists.
struct Output {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  ~Output() {
    sws_freeContext(scale);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (format->pb != nullptr) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Writes out the packets the encoder has ready. EAGAIN means it wants another frame, which is
  // normal while B-frames are held back; EOF ends a flush. After a flush the encoder takes no more
  // frames, so that comes last.
  void drain(AVStream* stream, bool flush) {
    if (flush) check(avcodec_send_frame(codec, nullptr), "flush");
    while (true) {
      int status = avcodec_receive_packet(codec, packet);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check(status, "encode");
      // Every frame lasts one tick; without it the muxer gives the last sample no duration.
      if (packet->duration == 0 && codec->codec_type == AVMEDIA_TYPE_VIDEO) packet->duration = 1;
      // Writing the header may change the stream's time base, so ticks are converted here: from
      // 1/30 to 1/15360, one tick becomes 512.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format, packet), "write");
    }
  }
};

}  // namespace

// Bits above the eighth are not drawn, so index 256 looks like 0. At width 64 a bar is 8 columns,
// and index 5 (binary 101) whitens columns 0..7 and 16..23.
void paintIndexBars(int index, image::Image& rgb) {
  for (std::int64_t y = 0; y < rgb.height; ++y) {
    for (std::int64_t x = 0; x < rgb.width; ++x) {
      int bit = static_cast<int>(x * 8 / rgb.width);
      std::uint8_t value = ((index >> bit) & 1) ? 255 : 0;
      std::memset(rgb.pixel(x, y), value, static_cast<std::size_t>(rgb.channels));
    }
  }
}

// Samples the middle of each bar, away from edges that a conversion may blur: at width 64 these
// are columns 4, 12 and so on up to 60.
int readIndexBars(const image::Image& rgb) {
  int index = 0;
  for (int bit = 0; bit < 8; ++bit) {
    std::int64_t x = (2 * bit + 1) * rgb.width / 16;
    if (rgb.pixel(x, rgb.height / 2)[0] >= 128) index |= 1 << bit;
  }
  return index;
}

// 65536 is 1.0 in 16.16 and 1 << 30 is 1.0 in 2.30; the offsets stay 0. The arguments (0, 1, -1,
// 0) give 0, 65536, 0, -65536 and then zeros up to the last entry.
std::array<std::int32_t, 9> trackMatrix(int a, int b, int c, int d) {
  return {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
}

void writeTestVideo(const std::filesystem::path& file, const TestVideoSpec& spec) {
  av_log_set_level(AV_LOG_FATAL);  // the encoder's statistics would fill the test output
  Output out;
  check(avformat_alloc_output_context2(&out.format, nullptr, nullptr, file.c_str()), "container");
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) throw std::runtime_error("libx264 is not available");
  out.codec = avcodec_alloc_context3(encoder);
  out.codec->width = spec.width;
  out.codec->height = spec.height;
  // One tick is one frame, so the timestamps set below are plain frame numbers.
  out.codec->time_base = {1, spec.framesPerSecond};
  out.codec->framerate = {spec.framesPerSecond, 1};
  out.codec->pix_fmt = static_cast<AVPixelFormat>(spec.pixelFormat);
  out.codec->gop_size = spec.groupOfPictures;
  out.codec->max_b_frames = spec.maxBFrames;
  out.codec->colorspace = static_cast<AVColorSpace>(spec.colorspace);
  out.codec->color_range = spec.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  out.codec->thread_count = 1;
  // Such containers keep the codec's parameter sets in their own header; the encoder must know
  // this before it is opened.
  if (out.format->oformat->flags & AVFMT_GLOBALHEADER) {
    out.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  av_dict_set(&options, spec.lossless ? "qp" : "crf", spec.lossless ? "0" : "20", 0);
  // Key frames exactly every groupOfPictures frames: no extra ones at picture changes.
  av_dict_set(&options, "x264-params", "scenecut=0:keyint_min=1", 0);
  int status = avcodec_open2(out.codec, encoder, &options);
  // Freed before the status is checked, so a throw does not leak it.
  av_dict_free(&options);
  check(status, "open encoder");

  AVStream* stream = avformat_new_stream(out.format, nullptr);
  check(avcodec_parameters_from_context(stream->codecpar, out.codec), "parameters");
  stream->time_base = out.codec->time_base;
  if (spec.displayMatrix) {
    std::uint8_t* data =
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t));
    std::memcpy(data, spec.displayMatrix->data(), 9 * sizeof(std::int32_t));
  }
  check(avio_open(&out.format->pb, file.c_str(), AVIO_FLAG_WRITE), "create file");
  AVDictionary* muxer = nullptr;
  if (spec.fastStart) av_dict_set(&muxer, "movflags", "faststart", 0);
  status = avformat_write_header(out.format, &muxer);
  av_dict_free(&muxer);
  check(status, "header");

  out.frame = av_frame_alloc();
  out.packet = av_packet_alloc();
  out.frame->format = out.codec->pix_fmt;
  out.frame->width = spec.width;
  out.frame->height = spec.height;
  check(av_frame_get_buffer(out.frame, 0), "frame");
  out.scale = sws_getContext(spec.width, spec.height, AV_PIX_FMT_RGB24, spec.width, spec.height,
                             out.codec->pix_fmt, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                             nullptr);
  // The RGB input is full range, while the output's matrix and range match the tags given to the
  // encoder, so a decoder that follows the tags gets the painted colours back.
  const int* coefficients = sws_getCoefficients(spec.colorspace);
  sws_setColorspaceDetails(out.scale, coefficients, 1, coefficients, spec.fullRange ? 1 : 0, 0,
                           1 << 16, 1 << 16);
  image::Image rgb = image::makeImage(spec.width, spec.height, 3);
  // The converter's vector loads read up to a register past the last pixel.
  rgb.pixels.reserve(rgb.pixels.size() + 64);
  for (int i = 0; i < spec.frameCount; ++i) {
    // One image serves the whole video: a paint function finds the previous picture in it and must
    // write in place, at the same size.
    if (spec.paint) {
      spec.paint(i, rgb);
    } else {
      paintIndexBars(i, rgb);
    }
    // The encoder may still hold the buffer of an earlier frame; the frame then gets a fresh one,
    // so queued pictures are not overwritten.
    check(av_frame_make_writable(out.frame), "writable");
    const std::uint8_t* planes[1] = {rgb.pixels.data()};
    int strides[1] = {spec.width * 3};
    sws_scale(out.scale, planes, strides, 0, spec.height, out.frame->data, out.frame->linesize);
    out.frame->pts = i + spec.startOffsetFrames;
    check(avcodec_send_frame(out.codec, out.frame), "send frame");
    // Emptying the encoder after each frame keeps the next send from being refused with EAGAIN,
    // which `check` would throw on.
    out.drain(stream, false);
  }
  // Brings out the delayed frames, which have to be written before the trailer completes the file.
  out.drain(stream, true);
  check(av_write_trailer(out.format), "trailer");
}

// Writes mono 16-bit samples at 8000 Hz in chunks of 800, a tenth of a second each. A leftover
// part is dropped: 0.25 s is 2000 samples, so 2 chunks or 0.2 s are written.
void writeTestAudio(const std::filesystem::path& file, double seconds) {
  Output out;
  check(avformat_alloc_output_context2(&out.format, nullptr, "mov", file.c_str()), "container");
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
  out.codec = avcodec_alloc_context3(encoder);
  out.codec->sample_rate = 8000;
  out.codec->sample_fmt = AV_SAMPLE_FMT_S16;
  av_channel_layout_default(&out.codec->ch_layout, 1);
  out.codec->time_base = {1, 8000};
  check(avcodec_open2(out.codec, encoder, nullptr), "open encoder");
  AVStream* stream = avformat_new_stream(out.format, nullptr);
  check(avcodec_parameters_from_context(stream->codecpar, out.codec), "parameters");
  stream->time_base = out.codec->time_base;
  check(avio_open(&out.format->pb, file.c_str(), AVIO_FLAG_WRITE), "create file");
  check(avformat_write_header(out.format, nullptr), "header");
  out.frame = av_frame_alloc();
  out.packet = av_packet_alloc();
  const int chunk = 800;
  out.frame->format = AV_SAMPLE_FMT_S16;
  out.frame->nb_samples = chunk;
  out.frame->sample_rate = 8000;
  av_channel_layout_default(&out.frame->ch_layout, 1);
  check(av_frame_get_buffer(out.frame, 0), "frame");
  const int chunks = static_cast<int>(seconds * 8000 / chunk);
  for (int i = 0; i < chunks; ++i) {
    check(av_frame_make_writable(out.frame), "writable");
    std::memset(out.frame->data[0], 0, chunk * 2);
    out.frame->pts = static_cast<std::int64_t>(i) * chunk;
    check(avcodec_send_frame(out.codec, out.frame), "send frame");
    out.drain(stream, false);
  }
  out.drain(stream, true);
  check(av_write_trailer(out.format), "trailer");
}

}  // namespace nimbrel::media::testing
