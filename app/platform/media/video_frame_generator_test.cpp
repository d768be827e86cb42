#include "app/platform/media/video_frame_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "app/platform/media/media_error.h"
#include "app/platform/media/test_video_writer.h"
#include "app/records/test_support.h"

namespace nimbrel::media {
namespace {

using records::testing::TemporaryFolder;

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
