#include "app/input-prep/sharp_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "app/input-prep/video_frame_extractor_error.h"

namespace nimbrel::inputprep {
namespace {

TEST(SharpFrames, CandidateCountAdaptsToTheSourceRate) {
  const struct {
    std::optional<double> source;
    std::int64_t output, requested, expected;
  } cases[] = {
      {30, 4, 30, 8},  {60, 4, 30, 15}, {24, 5, 30, 5},   {30, 4, 5, 5},
      {30, 4, 0, 1},   {30, 4, 99, 8},  {240, 1, 99, 30}, {std::nullopt, 4, 30, 8},
      {0, 4, 30, 8},   {std::nan(""), 4, 30, 8},          {30, 0, 30, 30},
      {2, 4, 30, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adaptiveCandidateCount(c.source, c.output, c.requested), c.expected)
        << c.source.value_or(-1) << " " << c.output << " " << c.requested;
  }
}

TEST(SharpFrames, CandidatePlanSpreadsSubSlotCentres) {
  auto plan = sharpnessCandidateTimes(4, 8, 10);
  ASSERT_EQ(plan.size(), 40u);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    ASSERT_EQ(plan[i].size(), 8u);
    EXPECT_DOUBLE_EQ(plan[i][0], i * 0.25 + 1.0 / 64);
    for (std::size_t k = 1; k < 8; ++k) EXPECT_NEAR(plan[i][k] - plan[i][k - 1], 1.0 / 32, 1e-12);
  }
  EXPECT_LE(plan.back().back(), 10 - 0.001);

  plan = sharpnessCandidateTimes(4, 8, 10.1);
  ASSERT_EQ(plan.size(), 41u);
  EXPECT_NEAR(plan[40][0], 10.0 + 0.1 * 0.5 / 8, 1e-12);
  EXPECT_NEAR(plan[40][7], 10.0 + 0.1 * 7.5 / 8, 1e-12);

  plan = sharpnessCandidateTimes(4, 1, 2);  // one candidate: the slot's start
  ASSERT_EQ(plan.size(), 8u);
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], std::vector<double>{i * 0.25});

  plan = sharpnessCandidateTimes(4, 8, 0.0005);  // shorter than the end margin
  ASSERT_EQ(plan.size(), 1u);
  for (double t : plan[0]) EXPECT_EQ(t, 0);

  EXPECT_TRUE(sharpnessCandidateTimes(0, 8, 10).empty());
  EXPECT_TRUE(sharpnessCandidateTimes(4, 8, 0).empty());
  EXPECT_TRUE(sharpnessCandidateTimes(4, 8, std::nan("")).empty());
}

image::Image uniform(std::int64_t w, std::int64_t h, std::uint8_t value) {
  image::Image picture = image::makeImage(w, h, 3);
  std::fill(picture.pixels.begin(), picture.pixels.end(), value);
  return picture;
}

TEST(SharpFrames, ScoreIsTheMeanSquaredLaplacianOfTheGreyPicture) {
  EXPECT_EQ(sharpnessScore(uniform(64, 48, 128), 720), 0);
  EXPECT_EQ(sharpnessScore(uniform(2, 48, 128), 720), 0);
  EXPECT_EQ(sharpnessScore(uniform(64, 48, 128), 2), 0);
  // A one-pixel checkerboard of 0 and 100 grey: every inner Laplacian is +-400.
  image::Image checker = uniform(10, 6, 0);
  for (std::int64_t y = 0; y < 6; ++y) {
    for (std::int64_t x = 0; x < 10; ++x) {
      if ((x + y) % 2 == 0) std::fill_n(checker.pixel(x, y), 3, 100);
    }
  }
  EXPECT_NEAR(sharpnessScore(checker, 720), 160000.0, 1e-6);
  // Only green: grey = 0.587 x 100.
  image::Image green = uniform(10, 6, 0);
  for (std::int64_t y = 0; y < 6; ++y) {
    for (std::int64_t x = 0; x < 10; ++x) {
      if ((x + y) % 2 == 0) green.pixel(x, y)[1] = 100;
    }
  }
  EXPECT_NEAR(sharpnessScore(green, 720), std::pow(4 * 58.7, 2), 1e-6);
}

// Pictures by request time (in 1/600 s): a score-setting checkerboard contrast, or a failure.
// Like the video generator, it paints into the storage of the picture it is handed when that
// has the right shape, and leaves rubbish there when it fails.
class FakeFrames : public media::FrameSource {
 public:
  std::map<std::int64_t, int> contrast;  // absent: the request fails
  // Which frame a request time shows; absent: the source cannot tell. -1: asking fails.
  std::map<std::int64_t, std::int64_t> frames;
  std::vector<std::int64_t> requested;
  std::optional<std::int64_t> frameAtTime(media::MediaTime time) override {
    auto found = frames.find(time.value);
    if (found == frames.end()) return std::nullopt;
    if (found->second < 0) throw std::runtime_error("cannot find " + std::to_string(time.value));
    return found->second;
  }
  image::Image copyImageAtTime(media::MediaTime time) override {
    image::Image picture;
    copyImageAtTimeInto(time, picture);
    return picture;
  }
  void copyImageAtTimeInto(media::MediaTime time, image::Image& picture) override {
    EXPECT_EQ(time.timescale, 600);
    requested.push_back(time.value);
    if (picture.width != 8 || picture.height != 8 || picture.channels != 3) picture = uniform(8, 8, 0);
    auto found = contrast.find(time.value);
    if (found == contrast.end()) {
      std::fill(picture.pixels.begin(), picture.pixels.end(), 77);
      throw std::runtime_error("no frame at " + std::to_string(time.value));
    }
    // Blue carries the request time as an offset over the whole picture, which leaves the
    // Laplacian as it is.
    for (std::int64_t y = 0; y < 8; ++y) {
      for (std::int64_t x = 0; x < 8; ++x) {
        const auto level = static_cast<std::uint8_t>((x + y) % 2 == 0 ? found->second : 0);
        std::uint8_t* p = picture.pixel(x, y);
        p[0] = p[1] = level;
        p[2] = static_cast<std::uint8_t>(level + time.value);
      }
    }
  }
};

TEST(SharpFrames, SharpestCandidateWinsAndTheEarliestAmongEquals) {
  FakeFrames frames;
  frames.contrast = {{60, 5}, {120, 9}, {180, 9}};
  ScoredFrame best = pickSharpestFrame({0.1, 0.2, 0.3}, frames, [] {});
  EXPECT_EQ(best.time, 0.2);
  EXPECT_EQ(best.image.pixel(0, 1)[2], 120);
  EXPECT_EQ(frames.requested, (std::vector<std::int64_t>{60, 120, 180}));
}

// A candidate that shows the same frame as the one scored just before it scores the same and
// cannot win, so it is not fetched; the choice is the one made when every candidate is fetched.
TEST(SharpFrames, RepeatedFramesAreNotFetchedAgain) {
  const struct {
    const char* name;
    std::map<std::int64_t, int> contrast;
    std::map<std::int64_t, std::int64_t> frames;
    std::vector<std::int64_t> requested;
    std::int64_t chosen;
  } cases[] = {
      {"repeat of the best", {{60, 3}, {120, 9}, {180, 9}, {240, 4}},
       {{60, 1}, {120, 2}, {180, 2}, {240, 3}}, {60, 120, 240}, 120},
      {"repeat of a poorer one", {{60, 9}, {120, 3}, {180, 3}, {240, 1}},
       {{60, 1}, {120, 2}, {180, 2}, {240, 3}}, {60, 120, 240}, 60},
      {"the same frame, not next to it", {{60, 5}, {120, 7}, {180, 5}, {240, 1}},
       {{60, 1}, {120, 2}, {180, 1}, {240, 3}}, {60, 120, 180, 240}, 120},
      {"after a failed fetch", {{120, 4}, {180, 2}, {240, 1}},
       {{60, 1}, {120, 1}, {180, 2}, {240, 2}}, {60, 120, 180}, 120},
      {"a source that cannot tell", {{60, 4}, {120, 4}, {180, 6}, {240, 1}}, {},
       {60, 120, 180, 240}, 180},
  };
  for (const auto& c : cases) {
    FakeFrames source;
    source.contrast = c.contrast;
    source.frames = c.frames;
    ScoredFrame best = pickSharpestFrame({0.1, 0.2, 0.3, 0.4}, source, [] {});
    EXPECT_EQ(source.requested, c.requested) << c.name;
    EXPECT_EQ(std::llround(best.time * 600), c.chosen) << c.name;
    EXPECT_EQ(best.image.pixel(1, 0)[2], c.chosen % 256) << c.name;
  }
  // Failing to tell the frame is the candidate's failure: the first failure when all fail.
  FakeFrames failing;
  failing.frames = {{60, -1}, {120, 4}};
  try {
    sharpestFrame({0.1, 0.2}, failing);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cannot find 60");
  }
}

// The chosen picture keeps its own pixels while later candidates, good, poor or failing, are
// written into the other picture.
TEST(SharpFrames, LaterCandidatesLeaveTheChosenPictureAlone) {
  const struct {
    std::map<std::int64_t, int> contrast;
    std::int64_t chosen;
  } cases[] = {
      {{{60, 9}, {120, 5}, {180, 7}, {240, 1}}, 60},
      {{{60, 2}, {120, 9}, {240, 3}}, 120},  // 180 fails after the choice
      {{{120, 4}, {180, 4}, {240, 6}}, 240},
  };
  for (const auto& c : cases) {
    FakeFrames frames;
    frames.contrast = c.contrast;
    ScoredFrame best = pickSharpestFrame({0.1, 0.2, 0.3, 0.4}, frames, [] {});
    EXPECT_EQ(std::llround(best.time * 600), c.chosen);
    const int level = c.contrast.at(c.chosen);
    EXPECT_EQ(best.image.pixel(0, 0)[0], level) << c.chosen;
    EXPECT_EQ(best.image.pixel(0, 0)[2], (level + c.chosen) % 256) << c.chosen;
    EXPECT_EQ(best.image.pixel(1, 0)[2], c.chosen % 256) << c.chosen;
  }
}

TEST(SharpFrames, FailedCandidatesAreSkippedAndOnlyAllFailingIsAnError) {
  FakeFrames frames;
  frames.contrast = {{120, 3}, {180, 4}};
  EXPECT_EQ(pickSharpestFrame({0.1, 0.2, 0.3}, frames, [] {}).time, 0.3);
  frames.contrast.clear();
  try {
    sharpestFrame({0.1, 0.2}, frames);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "no frame at 60");  // the first failure
  }
  try {
    sharpestFrame({}, frames);
    ADD_FAILURE();
  } catch (const VideoFrameExtractorError& error) {
    EXPECT_EQ(error.kind(), VideoFrameExtractorError::Kind::couldNotExtractFrame);
    EXPECT_STREQ(error.what(), "Could not extract a usable frame from the video.");
  }
  // A grey frame scores 0 and is still taken when it is the only one.
  frames.contrast = {{60, 0}};
  EXPECT_EQ(pickSharpestFrame({0.1, 0.2}, frames, [] {}).time, 0.1);
}

TEST(SharpFrames, ResizeKeepsTheAspectAndNeverEnlarges) {
  const struct {
    std::int64_t w, h;
    std::optional<std::int64_t> limit;
    std::int64_t outW, outH;
  } cases[] = {
      {3840, 2160, 2048, 2048, 1152}, {2160, 3840, 2048, 1152, 2048},
      {1080, 1920, 2048, 1080, 1920}, {3840, 2160, std::nullopt, 3840, 2160},
      {3840, 2160, 0, 3840, 2160},    {300, 300, 100, 100, 100},
      {5000, 1, 1000, 1000, 1},
  };
  for (const auto& c : cases) {
    image::Image out = resizeFrameIfNeeded(uniform(c.w, c.h, 7), c.limit);
    EXPECT_EQ(out.width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.outH) << c.w << "x" << c.h;
  }
}

TEST(SharpFrames, ErrorTexts) {
  EXPECT_STREQ(VideoFrameExtractorError::invalidDuration("/v/clip.mov").what(),
               "clip.mov does not have a readable duration.");
  EXPECT_STREQ(VideoFrameExtractorError::invalidFrameRate(0).what(),
               "0 FPS is not a valid frame extraction rate.");
  EXPECT_STREQ(VideoFrameExtractorError::couldNotCreateImageDestination("/o/a.jpg").what(),
               "Could not create an image destination for a.jpg.");
  EXPECT_STREQ(VideoFrameExtractorError::couldNotWriteFrame("/o/a.jpg").what(),
               "Could not write extracted frame a.jpg.");
  EXPECT_STREQ(VideoFrameExtractorError::couldNotResizeFrame().what(),
               "Could not resize the extracted video frame.");
}

}  // namespace
}  // namespace nimbrel::inputprep
