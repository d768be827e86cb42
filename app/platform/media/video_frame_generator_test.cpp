#include "app/platform/media/video_frame_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "app/platform/media/media_error.h"
#include "app/platform/media/test_video_writer.h"
#include "app/base/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace nimbrel::media {
namespace {

using base::testing::TemporaryFolder;

// 45 lossless frames at 30 fps, a key frame every 12 frames, B-frames; each frame shows its index.
class IndexedClip : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestVideoSpec spec;
    spec.frameCount = 45;
    spec.groupOfPictures = 12;
    spec.maxBFrames = 3;
    file_ = folder_.path() / "clip.mp4";
    testing::writeTestVideo(file_, spec);
  }
  TemporaryFolder folder_;
  std::filesystem::path file_;
};

int frameAt(VideoFrameGenerator& generator, std::int64_t units600) {
  return testing::readIndexBars(generator.copyImageAtTime({units600, 600}));
}

TEST_F(IndexedClip, FrameAtTimeIsTheLastFrameNotAfterIt) {
  VideoFrameGenerator generator(file_, {});
  // (time in 1/600 s, frame): exact frame starts, just before them, inside slots, past the end.
  const std::pair<std::int64_t, int> cases[] = {
      {0, 0},    {19, 0},   {20, 1},   {199, 9},  {200, 10}, {230, 11},
      {479, 23}, {480, 24}, {881, 44}, {900, 44}, {6000, 44}};
  for (auto [units, expected] : cases) EXPECT_EQ(frameAt(generator, units), expected) << units;
}

TEST_F(IndexedClip, ForwardCursorGivesTheSameFramesAsASeekPerRequest) {
  VideoFrameGenerator cursor(file_, {});
  VideoFrameGenerator seeking(file_, {false, true});
  // Candidate-like times: eight per 0.25 s slot, increasing.
  std::vector<std::int64_t> times;
  for (int slot = 0; slot < 6; ++slot) {
    for (int k = 0; k < 8; ++k) {
      double seconds = slot * 0.25 + 0.25 * (k + 0.5) / 8;
      times.push_back(std::llround(seconds * 600));
    }
  }
  for (std::int64_t units : times) {
    int expected = static_cast<int>(std::floor(static_cast<double>(units) / 600.0 * 30.0));
    EXPECT_EQ(frameAt(cursor, units), std::min(expected, 44)) << units;
    EXPECT_EQ(frameAt(seeking, units), std::min(expected, 44)) << units;
  }
  EXPECT_EQ(cursor.statistics().seeks, 0);
  EXPECT_LE(cursor.statistics().decodedFrames, 45);
  EXPECT_EQ(seeking.statistics().seeks, static_cast<std::int64_t>(times.size()));
}

// Asking which frame a time shows leaves the cursor there: the picture then costs no more
// decoding than asking for the picture alone.
TEST_F(IndexedClip, TellsWhichFrameATimeShows) {
  VideoFrameGenerator asking(file_, {});
  VideoFrameGenerator plain(file_, {});
  std::optional<std::int64_t> previous;
  // Time in 1/600 s, the frame it shows, and whether that is the frame of the time before:
  // two times inside frame 2, the next frame, then a jump ahead past key frames.
  const struct {
    std::int64_t units;
    int frame;
    bool sameAsBefore;
  } cases[] = {{40, 2, false}, {59, 2, true}, {60, 3, false}, {500, 25, false}, {510, 25, true}};
  for (const auto& c : cases) {
    const std::optional<std::int64_t> frame = asking.frameAtTime({c.units, 600});
    ASSERT_TRUE(frame.has_value()) << c.units;
    EXPECT_EQ(frameAt(asking, c.units), c.frame) << c.units;
    EXPECT_EQ(frameAt(plain, c.units), c.frame) << c.units;
    if (previous) {
      EXPECT_EQ(*frame == *previous, c.sameAsBefore) << c.units;
    }
    previous = frame;
  }
  EXPECT_EQ(asking.statistics().decodedFrames, plain.statistics().decodedFrames);
  EXPECT_EQ(asking.statistics().seeks, plain.statistics().seeks);
  // A generator that seeks for every request does not tell, so asking costs no seek.
  VideoFrameGenerator seeking(file_, {false, true});
  EXPECT_FALSE(seeking.frameAtTime({40, 600}).has_value());
  EXPECT_EQ(seeking.statistics().seeks, 0);
}

TEST_F(IndexedClip, JumpsAheadByKeyFrameAndBackByASeek) {
  VideoFrameGenerator generator(file_, {});
  EXPECT_EQ(frameAt(generator, 20), 1);
  // Frame 40 lies past the key frames at 12, 24 and 36: seek instead of decoding 2 ... 39.
  EXPECT_EQ(frameAt(generator, 800), 40);
  EXPECT_EQ(generator.statistics().seeks, 1);
  EXPECT_LT(generator.statistics().decodedFrames, 30);
  EXPECT_EQ(frameAt(generator, 100), 5);  // backwards
  EXPECT_EQ(generator.statistics().seeks, 2);
  EXPECT_EQ(frameAt(generator, 120), 6);  // and on from there without a seek
  EXPECT_EQ(generator.statistics().seeks, 2);
}

TEST(VideoFrameGenerator, TimesCountFromTheStreamsFirstTimestamp) {
  TemporaryFolder folder;
  testing::TestVideoSpec spec;
  spec.frameCount = 30;
  spec.startOffsetFrames = 15;
  testing::writeTestVideo(folder.path() / "late.mp4", spec);
  VideoFrameGenerator generator(folder.path() / "late.mp4", {});
  EXPECT_EQ(frameAt(generator, 0), 0);
  EXPECT_EQ(frameAt(generator, 300), 15);
  EXPECT_EQ(frameAt(generator, 100), 5);
}

TEST(VideoFrameGenerator, AppliesTheTrackTransformOnlyWhenAsked) {
  TemporaryFolder folder;
  testing::TestVideoSpec spec;
  spec.width = 32;
  spec.height = 64;
  spec.frameCount = 3;
  spec.displayMatrix = testing::trackMatrix(0, 1, -1, 0);  // shown turned clockwise
  // White left column band, black elsewhere: the band is the top once turned clockwise.
  spec.paint = [](int, image::Image& rgb) {
    for (std::int64_t y = 0; y < rgb.height; ++y) {
      for (std::int64_t x = 0; x < rgb.width; ++x) {
        std::uint8_t value = x < 8 ? 255 : 0;
        std::fill_n(rgb.pixel(x, y), 3, value);
      }
    }
  };
  testing::writeTestVideo(folder.path() / "portrait.mp4", spec);
  VideoFrameGenerator stored(folder.path() / "portrait.mp4", {});
  image::Image asStored = stored.copyImageAtTime({0, 600});
  EXPECT_EQ(asStored.width, 32);
  EXPECT_EQ(asStored.height, 64);
  VideoFrameGenerator upright(folder.path() / "portrait.mp4", {true, false});
  image::Image shown = upright.copyImageAtTime({0, 600});
  ASSERT_EQ(shown.width, 64);
  ASSERT_EQ(shown.height, 32);
  EXPECT_GT(shown.pixel(32, 2)[0], 200);
  EXPECT_LT(shown.pixel(32, 29)[0], 50);
  // Into a picture of the stored shape: it takes the turned shape.
  image::Image reused = image::makeImage(32, 64, 3);
  upright.copyImageAtTimeInto({20, 600}, reused);
  EXPECT_EQ(reused.width, 64);
  EXPECT_EQ(reused.height, 32);
  EXPECT_TRUE(reused.pixels == shown.pixels);
}

TEST(VideoFrameGenerator, ConvertsColoursWithTheStreamsMatrixAndRange) {
  struct ColourCase {
    const char* name;
    int colorspace;
    bool fullRange;
    int height;
  };
  const ColourCase cases[] = {
      {"BT.709 limited", 1, false, 32},
      {"BT.601 full", 6, true, 32},
      {"BT.709 full", 1, true, 32},
      {"BT.601 limited", 5, false, 32},
  };
  const std::uint8_t colour[3] = {200, 40, 90};
  for (const ColourCase& c : cases) {
    TemporaryFolder folder;
    testing::TestVideoSpec spec;
    spec.frameCount = 2;
    spec.colorspace = c.colorspace;
    spec.fullRange = c.fullRange;
    spec.height = c.height;
    spec.paint = [&](int, image::Image& rgb) {
      for (std::size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = colour[i % 3];
    };
    testing::writeTestVideo(folder.path() / "colour.mp4", spec);
    VideoFrameGenerator generator(folder.path() / "colour.mp4", {});
    image::Image picture = generator.copyImageAtTime({0, 600});
    const std::uint8_t* centre = picture.pixel(picture.width / 2, picture.height / 2);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(centre[channel], colour[channel], 3) << c.name << " channel " << channel;
    }
  }
}

// Every frame of the file in presentation order, decoded on one thread and converted on one
// thread with the given matrix and range: the pictures the generator must hand out.
std::vector<image::Image> referencePictures(const std::filesystem::path& file, int colorspace,
                                            bool fullRange) {
  AVFormatContext* format = nullptr;
  EXPECT_EQ(avformat_open_input(&format, file.c_str(), nullptr, nullptr), 0);
  EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
  AVStream* stream = format->streams[0];
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(codec, stream->codecpar);
  codec->thread_count = 1;
  EXPECT_EQ(avcodec_open2(codec, decoder, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<image::Image> pictures;
  auto drain = [&] {
    while (avcodec_receive_frame(codec, frame) == 0) {
      SwsContext* scale = sws_getContext(frame->width, frame->height,
                                         static_cast<AVPixelFormat>(frame->format), frame->width,
                                         frame->height, AV_PIX_FMT_RGB24,
                                         SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                         nullptr, nullptr, nullptr);
      sws_setColorspaceDetails(scale, sws_getCoefficients(colorspace), fullRange ? 1 : 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      image::Image rgb = image::makeImage(frame->width, frame->height, 3);
      std::uint8_t* planes[4] = {rgb.pixels.data(), nullptr, nullptr, nullptr};
      int strides[4] = {frame->width * 3, 0, 0, 0};
      sws_scale(scale, frame->data, frame->linesize, 0, frame->height, planes, strides);
      sws_freeContext(scale);
      pictures.push_back(std::move(rgb));
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    drain();
  }
  avcodec_send_packet(codec, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avformat_close_input(&format);
  return pictures;
}

// The decoder and the converter run on several threads; the pictures are still exactly those
// of a plain one-thread decode and conversion, with the matrix the stream states or, unlabelled,
// the one its height implies.
TEST(VideoFrameGenerator, PicturesEqualAOneThreadDecodeAndConversion) {
  struct Case {
    const char* name;
    int width, height;
    int labelledColorspace;  // 2: unspecified
    bool fullRange;
    int expectedColorspace;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
  };
  // Widths that are not a multiple of the converter's vector stores, and the layouts phones
  // and cameras record besides 8-bit 4:2:0, each of which the converter takes by its own code.
  const Case cases[] = {
      {"BT.709 limited", 320, 184, 1, false, 1},
      {"BT.601 full", 322, 182, 6, true, 6},
      {"unlabelled, under 720 rows", 160, 90, 2, false, 5},
      {"unlabelled, 720 rows", 1280, 720, 2, false, 1},
      {"10-bit 4:2:0", 322, 182, 1, false, 1, AV_PIX_FMT_YUV420P10LE},
      {"4:2:2", 330, 150, 1, false, 1, AV_PIX_FMT_YUV422P},
      {"4:4:4 full", 326, 140, 1, true, 1, AV_PIX_FMT_YUV444P},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    testing::TestVideoSpec spec;
    spec.width = c.width;
    spec.height = c.height;
    spec.frameCount = 5;
    spec.groupOfPictures = 3;
    spec.lossless = false;
    spec.colorspace = c.labelledColorspace;
    spec.fullRange = c.fullRange;
    spec.pixelFormat = c.format;
    // Sharp colour edges and gradients, so chroma interpolation and rounding show.
    spec.paint = [](int index, image::Image& rgb) {
      for (std::int64_t y = 0; y < rgb.height; ++y) {
        for (std::int64_t x = 0; x < rgb.width; ++x) {
          std::uint8_t* p = rgb.pixel(x, y);
          p[0] = static_cast<std::uint8_t>((x * 5 + index * 11) ^ y);
          p[1] = static_cast<std::uint8_t>(((x / 7 + y / 5 + index) % 2) * 230);
          p[2] = static_cast<std::uint8_t>(y * 3 + x);
        }
      }
    };
    const auto file = folder.path() / "colour.mp4";
    testing::writeTestVideo(file, spec);
    const std::vector<image::Image> expected =
        referencePictures(file, c.expectedColorspace, c.fullRange);
    ASSERT_EQ(expected.size(), 5u) << c.name;
    VideoFrameGenerator generator(file, {});
    // The second generator writes into one picture, first of another shape, then the last frame.
    VideoFrameGenerator reusing(file, {});
    image::Image reused = image::makeImage(7, 3, 3);
    for (int i = 0; i < 5; ++i) {
      image::Image picture = generator.copyImageAtTime({i * 20, 600});
      reusing.copyImageAtTimeInto({i * 20, 600}, reused);
      for (const image::Image* made : {&picture, &reused}) {
        ASSERT_EQ(made->width, c.width) << c.name;
        ASSERT_EQ(made->height, c.height) << c.name;
        ASSERT_EQ(made->channels, 3) << c.name;
        EXPECT_TRUE(made->pixels == expected[static_cast<std::size_t>(i)].pixels)
            << c.name << " frame " << i;
      }
    }
  }
}

TEST(VideoFrameGenerator, FileWithoutVideoIsRefused) {
  TemporaryFolder folder;
  testing::writeTestAudio(folder.path() / "sound.mov", 1.0);
  try {
    VideoFrameGenerator generator(folder.path() / "sound.mov", {});
    ADD_FAILURE() << "opened";
  } catch (const MediaError& error) {
    EXPECT_EQ(error.kind(), MediaError::Kind::noVideoTrack);
  }
}

}  // namespace
}  // namespace nimbrel::media
