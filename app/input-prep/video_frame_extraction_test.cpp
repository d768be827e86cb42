/*
 * Runs the extraction on small generated videos and reads the written files back. The frames carry
 * bars that encode their index, so a test can tell which source frame ended up in a file, and
 * their contrast is known, so the expected winner of a slot can be worked out separately. One test
 * skips the extraction and compares the frame picker directly with a slow reference that scores
 * each candidate on a new generator. The others cover caps, file naming, cancellation, rotation
 * and errors.
 */
#include "app/input-prep/video_frame_extraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/input-prep/sharp_frames.h"
#include "app/input-prep/test_support.h"
#include "app/input-prep/video_frame_extractor_error.h"
#include "app/input-prep/video_test_support.h"
#include "app/platform/image/image_decode.h"
#include "app/platform/media/media_error.h"
#include "app/platform/media/video_frame_generator.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Gives each test its own temporary folder with an input clip and an empty output folder. The
// output folder has to be created here because extraction does not create it.
class VideoFrameExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    clip_ = folder_.path() / "in" / "clip.mov";
    fs::create_directories(clip_.parent_path());
    fs::create_directories(out_);
    media::testing::writeTestVideo(clip_, testing::scoredClipSpec(60));  // 2 s
  }
  TemporaryFolder folder_;
  fs::path clip_;
  // This initialiser uses folder_, which must stay declared above it, as members are initialised
  // in the order of declaration.
  fs::path out_ = folder_.path() / "images";
};

TEST_F(VideoFrameExtraction, WritesTheSharpestCandidateOfEverySlot) {
  std::vector<std::pair<std::string, double>> reports;
  ExtractedVideoFrames frames = extractVideoFrames(
      clip_, out_, 4, 30, std::nullopt, std::nullopt,
      [&](const std::string& text, double f) { reports.emplace_back(text, f); });
  EXPECT_NEAR(frames.sourceDuration, 2.0, 1e-3);
  EXPECT_NEAR(frames.extractedDuration, 2.0, 1e-3);
  ASSERT_EQ(frames.framePaths.size(), 8u);
  // Rebuilds the plan with the clip's rate of 30 frames per second, so the test looks at the same
  // candidate times as the extraction: 2 s at 4 frames per second make 8 slots.
  auto plan = sharpnessCandidateTimes(4, adaptiveCandidateCount(30, 4, 30), frames.sourceDuration);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(frames.framePaths[i], out_ / ("clip-frame-000" + std::to_string(i + 1) + ".jpg"));
    // The candidate frames of the slot are floor(t x 30); the written one has the top contrast.
    int expected = -1;
    for (double t : plan[i]) {
      // The time is first rounded to steps of 1/600 s, like the media times used in the picker
      // test below, and only then floored to a frame. For t = 0.26 that is 156/600 s, or 7.8
      // frames, so frame 7.
      int index = static_cast<int>(std::floor(std::llround(t * 600) / 600.0 * 30));
      // The strict comparison keeps the earlier frame when two have equal contrast.
      if (expected < 0 || testing::frameContrast(index) > testing::frameContrast(expected)) expected = index;
    }
    image::Image written = image::decodeImageOriented(frames.framePaths[i]);
    EXPECT_EQ(testing::readTopIndexBars(written), expected) << i;
  }
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_EQ(reports[0], (std::pair<std::string, double>{"Extracting frame 1/8", 0.125}));
  EXPECT_EQ(reports[7], (std::pair<std::string, double>{"Extracting frame 8/8", 1.0}));
}

// On a lossy clip whose sharpness changes every frame, the picker (one cursor, reused pictures,
// repeated frames left out) chooses in every slot the picture and time that scoring every
// candidate afresh chooses.
TEST(SharpestFrame, ChoosesAsScoringEveryCandidateAfresh) {
  TemporaryFolder folder;
  media::testing::TestVideoSpec spec;
  spec.width = 160;
  spec.height = 96;
  spec.frameCount = 60;
  spec.lossless = false;
  spec.paint = [](int index, image::Image& rgb) {
    // Over five successive frames the step runs 1, 3, 5, 2, 4 and then repeats, so neighbouring
    // candidates never share a detail size.
    const int step = 1 + (index * 7) % 5;  // detail size, so the sharpness moves up and down
    for (std::int64_t y = 0; y < rgb.height; ++y) {
      for (std::int64_t x = 0; x < rgb.width; ++x) {
        std::uint8_t* p = rgb.pixel(x, y);
        p[0] = static_cast<std::uint8_t>(((x / step + y / step) % 2) * 180 + index);
        // The sum reaches 159 x 2 + 59 = 377 and wraps modulo 256 in the cast; only the first
        // channel stays in range by its own numbers, at 239 at most, as does the third at 190.
        p[1] = static_cast<std::uint8_t>(x * 2 + index);
        p[2] = static_cast<std::uint8_t>(y * 2);
      }
    }
  };
  const fs::path clip = folder.path() / "detail.mp4";
  media::testing::writeTestVideo(clip, spec);
  const auto plan = sharpnessCandidateTimes(4, adaptiveCandidateCount(30, 4, 30), 2.0);
  ASSERT_EQ(plan.size(), 8u);
  // This generator serves all slots in turn, so state carried over from one slot to the next is
  // part of what is tested.
  media::VideoFrameGenerator picking(clip, {true, false});
  for (const std::vector<double>& times : plan) {
    ScoredFrame picked = pickSharpestFrame(times, picking, [] {});
    double bestScore = -std::numeric_limits<double>::infinity();
    ScoredFrame expected;
    for (double time : times) {
      // A new generator for each candidate keeps the reference free of any reused picture or read
      // position.
      media::VideoFrameGenerator fresh(clip, {true, false});
      image::Image picture = fresh.copyImageAtTime(media::mediaTimeWithSeconds(time, 600));
      const double score = sharpnessScore(picture, 720);
      // Starting from minus infinity lets the first candidate win whatever its score, and the
      // strict comparison leaves ties with the earliest time.
      if (score > bestScore) {
        bestScore = score;
        expected = ScoredFrame{std::move(picture), time};
      }
    }
    // The time is compared as well as the pixels, because two candidate times can fall on the same
    // source frame and would then give equal pictures.
    EXPECT_EQ(picked.time, expected.time);
    EXPECT_TRUE(picked.image.pixels == expected.image.pixels) << picked.time;
  }
}

TEST_F(VideoFrameExtraction, CapsTheDurationAndTheSize) {
  // A cap of 1 s at 4 frames per second leaves 4 slots, and the size limit of 100 applies to the
  // longer side, so the height follows as 50.
  ExtractedVideoFrames frames = extractVideoFrames(clip_, out_, 4, 1, 1.0, 100, {});
  EXPECT_NEAR(frames.sourceDuration, 2.0, 1e-3);
  EXPECT_EQ(frames.extractedDuration, 1.0);
  ASSERT_EQ(frames.framePaths.size(), 4u);
  // One candidate: the slot's start, frame floor(i x 30 / 4).
  const int starts[] = {0, 7, 15, 22};
  for (std::size_t i = 0; i < 4; ++i) {
    image::Image written = image::decodeImageOriented(frames.framePaths[i]);
    EXPECT_EQ(written.width, 100);
    EXPECT_EQ(written.height, 50);
    EXPECT_EQ(testing::readTopIndexBars(written), starts[i]) << i;
  }
  // A cap of 0 or infinity samples the whole video.
  for (double cap : {0.0, std::numeric_limits<double>::infinity()}) {
    fs::path folder = folder_.path() / ("whole-" + std::to_string(cap));
    fs::create_directories(folder);
    ExtractedVideoFrames whole = extractVideoFrames(clip_, folder, 4, 1, cap, {}, {});
    EXPECT_EQ(whole.framePaths.size(), 8u);
    EXPECT_NEAR(whole.extractedDuration, 2.0, 1e-3);
  }
}

TEST_F(VideoFrameExtraction, MissingOutputFolderIsNoImageDestination) {
  try {
    // Opening the video and planning succeed here; the failure comes with the first write, which
    // is why the message names frame 0001.
    extractVideoFrames(clip_, folder_.path() / "missing", 4, 1, std::nullopt, std::nullopt, {});
    ADD_FAILURE();
  } catch (const VideoFrameExtractorError& error) {
    EXPECT_EQ(error.kind(), VideoFrameExtractorError::Kind::couldNotCreateImageDestination);
    EXPECT_STREQ(error.what(), "Could not create an image destination for clip-frame-0001.jpg.");
  }
}

TEST_F(VideoFrameExtraction, SecondVideoWithTheSameStemGetsANumberedStem) {
  media::testing::writeTestVideo(folder_.path() / "in" / "clip.mp4", testing::scoredClipSpec(15));
  extractVideoFrames(clip_, out_, 4, 5, std::nullopt, std::nullopt, {});
  ExtractedVideoFrames second =
      extractVideoFrames(folder_.path() / "in" / "clip.mp4", out_, 4, 5, std::nullopt, std::nullopt, {});
  // 15 frames at 30 per second last 0.5 s, which makes two slots at 4 frames per second.
  ASSERT_EQ(second.framePaths.size(), 2u);
  EXPECT_EQ(second.framePaths[0], out_ / "clip-1-frame-0001.jpg");
  EXPECT_TRUE(fs::exists(out_ / "clip-frame-0008.jpg"));

  // A photo already bearing one of the names: the video moves aside, the photo stays.
  fs::path other = folder_.path() / "other";
  fs::create_directories(other);
  // The photo takes number 2 and leaves number 1 free, so a check of the first name alone would
  // miss the clash.
  testing::writeImage(other / "clip-frame-0002.jpg", 10, 10);
  ExtractedVideoFrames third = extractVideoFrames(clip_, other, 4, 5, std::nullopt, std::nullopt, {});
  EXPECT_EQ(third.framePaths[0], other / "clip-1-frame-0001.jpg");
  // The extracted frames are wider than 10, so this width shows that the photo was not
  // overwritten.
  EXPECT_EQ(image::readImageSize(other / "clip-frame-0002.jpg").width, 10);
}

TEST_F(VideoFrameExtraction, CancellationStopsBeforeTheNextFrame) {
  tasks::CancelToken cancel;
  std::vector<std::string> texts;
  EXPECT_THROW(extractVideoFrames(clip_, out_, 4, 5, std::nullopt, std::nullopt,
                                  [&](const std::string& text, double) {
                                    texts.push_back(text);
                                    // Cancels from inside the third progress report, when frame 3
                                    // is already on disk; the token is next tested before frame 4.
                                    if (texts.size() == 3) cancel.cancel();
                                  },
                                  cancel),
               tasks::CancellationError);
  EXPECT_EQ(texts.back(), "Extracting frame 3/8");
  EXPECT_TRUE(fs::exists(out_ / "clip-frame-0003.jpg"));
  EXPECT_FALSE(fs::exists(out_ / "clip-frame-0004.jpg"));
}

TEST_F(VideoFrameExtraction, WritesRotatedVideoUpright) {
  media::testing::TestVideoSpec spec;
  spec.width = 32;
  spec.height = 64;
  spec.frameCount = 6;
  // The matrix turns the picture by a quarter, so the 32 x 64 frames must come out as 64 x 32.
  spec.displayMatrix = media::testing::trackMatrix(0, 1, -1, 0);
  media::testing::writeTestVideo(folder_.path() / "in" / "portrait.mp4", spec);
  ExtractedVideoFrames frames =
      extractVideoFrames(folder_.path() / "in" / "portrait.mp4", out_, 3, 5, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(frames.framePaths.empty());
  records::ImageSize size = image::readImageSize(frames.framePaths[0]);
  EXPECT_EQ(size.width, 64);
  EXPECT_EQ(size.height, 32);
}

TEST_F(VideoFrameExtraction, FailuresInOrder) {
  // A zero rate fails after the duration was read.
  try {
    // The clip itself is valid, so the empty plan is what raises the error.
    extractVideoFrames(clip_, out_, 0, 5, std::nullopt, std::nullopt, {});
    ADD_FAILURE();
  } catch (const VideoFrameExtractorError& error) {
    EXPECT_EQ(error.kind(), VideoFrameExtractorError::Kind::invalidFrameRate);
  }
  // A file cut short is the media layer's error, passed on.
  fs::path cut = folder_.path() / "in" / "cut.mov";
  fs::copy_file(clip_, cut);
  fs::resize_file(cut, fs::file_size(clip_) / 2);
  EXPECT_THROW(extractVideoFrames(cut, out_, 4, 5, std::nullopt, std::nullopt, {}), media::MediaError);
  // Sound only: there is no picture to take.
  media::testing::writeTestAudio(folder_.path() / "in" / "sound.mov", 1.0);
  try {
    extractVideoFrames(folder_.path() / "in" / "sound.mov", out_, 4, 5, std::nullopt, std::nullopt, {});
    ADD_FAILURE();
  } catch (const media::MediaError& error) {
    // The error kind is checked too, as the duration of a sound file is valid and must not be what
    // is reported.
    EXPECT_EQ(error.kind(), media::MediaError::Kind::noVideoTrack);
  }
  // None of the three failing calls got as far as writing a frame, so the shared output folder is
  // still empty.
  EXPECT_TRUE(fs::is_empty(out_));
}

}  // namespace
}  // namespace nimbrel::inputprep
