/*
 * Runs the real segmenter end to end on street frames, photographs and drawn discs. The person
 * tests check where the mask is set, its size and its repeatability; the foreground tests do the
 * same with a disc of known area. The last two tests cover the checkpoints, by counting passes and
 * by throwing from one, and the images that are refused.
 */
#include "app/platform/vision/opencv_vision_segmenter.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "app/platform/vision/seeded_grab_cut.h"
#include "app/platform/vision/vision_test_support.h"

namespace nimbrel::vision {
namespace {

using testing::discPicture;
using testing::exampleImage;
using testing::imageOfMat;
using testing::streetFrame;

std::int64_t nonZero(const PixelBuffer& buffer) {
  std::int64_t count = 0;
  for (std::uint8_t byte : buffer.bytes) count += byte != 0;
  return count;
}

// Steps by bytesPerRow and checks no bounds, so callers confirm the buffer's size first.
std::uint8_t at(const PixelBuffer& buffer, std::int64_t x, std::int64_t y) {
  return buffer.bytes[static_cast<std::size_t>(y * buffer.bytesPerRow + x)];
}

// The right and bottom edges are exclusive, as in cv::Rect, so an area that ends at the buffer's
// width stays inside it.
std::int64_t nonZeroIn(const PixelBuffer& buffer, const cv::Rect& area) {
  std::int64_t count = 0;
  for (int y = area.y; y < area.br().y; ++y) {
    for (int x = area.x; x < area.br().x; ++x) count += at(buffer, x, y) != 0;
  }
  return count;
}

TEST(OpenCVPersonSegmentation, MasksTheWalkersOfAStreetFrameInColourAndInGrey) {
  OpenCVVisionSegmenter segmenter;
  const image::Image colour = streetFrame(0);
  cv::Mat grey;
  cv::cvtColor(testing::matOfImage(colour), grey, cv::COLOR_RGB2GRAY);
  // The grey copy takes the one-channel conversion in analysisCopy, and must still lead the
  // detector to both walkers.
  for (const image::Image& picture : {colour, imageOfMat(grey)}) {
    const std::optional<PixelBuffer> buffer = segmenter.personSegmentation(picture);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format, PixelFormat::oneComponent8);
    // The frame's longest side is under 1024, so the mask has the frame's own size and the areas
    // below are in frame coordinates.
    EXPECT_EQ(buffer->width, 768);
    EXPECT_EQ(buffer->height, 576);
    EXPECT_EQ(buffer->bytesPerRow, 768);
    // Fatal on purpose: the area counts below index the bytes directly.
    ASSERT_EQ(buffer->bytes.size(), 768u * 576u);
    // Both walkers are marked; the lawn in the lower left and the building at the top are not.
    EXPECT_GT(nonZeroIn(*buffer, cv::Rect(232, 190, 73, 145)), 800) << picture.channels;
    // The threshold is a loose floor, about 4% of this area's 97 x 194 = 18818 pixels, so the test
    // does not depend on the exact outline.
    EXPECT_GT(nonZeroIn(*buffer, cv::Rect(622, 157, 97, 194)), 800) << picture.channels;
    EXPECT_EQ(nonZeroIn(*buffer, cv::Rect(0, 380, 220, 196)), 0);
    EXPECT_EQ(nonZeroIn(*buffer, cv::Rect(0, 0, 768, 100)), 0);
  }
}

TEST(OpenCVPersonSegmentation, NobodyInPhotographsWithoutPeople) {
  OpenCVVisionSegmenter segmenter;
  for (const char* name : {"fruits.jpg", "baboon.jpg"}) {
    const std::optional<PixelBuffer> buffer = segmenter.personSegmentation(exampleImage(name));
    // The buffer must be there even with nobody in it; only its content is empty.
    ASSERT_TRUE(buffer) << name;
    EXPECT_EQ(nonZero(*buffer), 0) << name;
  }
}

TEST(OpenCVPersonSegmentation, AnalysesACopyOfAtMost1024Pixels) {
  OpenCVVisionSegmenter segmenter;
  cv::Mat large;
  // Twice the limit on the longest side, so the copy is halved to 1024 x 768.
  cv::resize(testing::matOfImage(streetFrame(40)), large, cv::Size(2048, 1536), 0, 0,
             cv::INTER_LINEAR);
  const std::optional<PixelBuffer> buffer = segmenter.personSegmentation(imageOfMat(large));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width, 1024);
  EXPECT_EQ(buffer->height, 768);
  EXPECT_GT(nonZero(*buffer), 0);
}

TEST(OpenCVPersonSegmentation, RepeatsItselfAndIgnoresAlpha) {
  OpenCVVisionSegmenter segmenter;
  const cv::Mat rgb = testing::matOfImage(streetFrame(40));
  cv::Mat rgba;
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  const std::optional<PixelBuffer> first = segmenter.personSegmentation(imageOfMat(rgb));
  const std::optional<PixelBuffer> second = segmenter.personSegmentation(imageOfMat(rgb));
  const std::optional<PixelBuffer> withAlpha = segmenter.personSegmentation(imageOfMat(rgba));
  ASSERT_TRUE(first);
  EXPECT_GT(nonZero(*first), 0);
  // Buffers compare format, sizes and every byte. Equality holds because the boxes are sorted and
  // the random generator is reseeded before each cut.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, withAlpha);
}

TEST(OpenCVPersonSegmentation, APictureSmallerThanOneDetectorWindowHasNobody) {
  OpenCVVisionSegmenter segmenter;
  // 40 x 30 is below the 64 x 128 window, so detectPeople returns before it calls the detector.
  const std::optional<PixelBuffer> buffer = segmenter.personSegmentation(imageOfMat(discPicture(40, 30, 8)));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width, 40);
  EXPECT_EQ(nonZero(*buffer), 0);
}

TEST(OpenCVForegroundInstances, ADiscAtTheAnalysisSizeRepeatably) {
  OpenCVVisionSegmenter segmenter;
  // Reduced by 320 / 1024 = 0.3125, which gives the 320 x 240 expected below.
  const image::Image picture = imageOfMat(discPicture(1024, 768, 180));
  const std::optional<PixelBuffer> first = segmenter.foregroundInstances(picture);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->format, PixelFormat::oneComponent8);
  EXPECT_EQ(first->width, 320);
  EXPECT_EQ(first->height, 240);
  // The disc's radius becomes 56.25 at 320 pixels: about 9940 pixels.
  EXPECT_NEAR(static_cast<double>(nonZero(*first)), 9940, 800);
  // The foreground mask is not resized after the cut, so it has no values in between.
  for (std::uint8_t byte : first->bytes) ASSERT_TRUE(byte == 0 || byte == 255);
  EXPECT_EQ(first, segmenter.foregroundInstances(picture));
}

TEST(OpenCVForegroundInstances, NoInstanceForATinySubjectOrPicture) {
  OpenCVVisionSegmenter segmenter;
  // The radius shrinks to 2.5 pixels, about 20 of 76800, far below the 2% minimum.
  EXPECT_EQ(segmenter.foregroundInstances(imageOfMat(discPicture(640, 480, 5))), std::nullopt);
  // A tenth of 8 rounds down to 0, so there is no rectangle and no cut.
  EXPECT_EQ(segmenter.foregroundInstances(imageOfMat(discPicture(8, 8, 2))), std::nullopt);
}

// What a request's caller throws at a checkpoint to stop it.
struct Stopped {};

TEST(OpenCVVisionSegmenter, StopsAtACheckpointBetweenPassesAndOtherwiseAnswersTheSame) {
  OpenCVVisionSegmenter segmenter;
  const image::Image street = streetFrame(0);
  const image::Image disc = imageOfMat(discPicture(1024, 768, 180));
  int passes = 0;
  const RequestCheckpoint count = [&] { ++passes; };
  // Counting must not alter the result, so the same request without a checkpoint is the reference.
  EXPECT_EQ(segmenter.personSegmentation(street, count), segmenter.personSegmentation(street));
  // Two walkers: a pass before each, and between the iterations of its cut.
  EXPECT_EQ(passes, 2 * grabCutIterations);
  passes = 0;
  EXPECT_EQ(segmenter.foregroundInstances(disc, count), segmenter.foregroundInstances(disc));
  // A single cut has no pass before its first iteration, hence one fewer than the iterations.
  EXPECT_EQ(passes, grabCutIterations - 1);

  // Throws a type that is not a cv::Exception, so the segmenter's catch must let it through as it
  // is.
  const RequestCheckpoint stopAtTheSecond = [&] {
    if (++passes == 2) throw Stopped();
  };
  passes = 0;
  EXPECT_THROW(segmenter.personSegmentation(street, stopAtTheSecond), Stopped);
  // Still 2 after the throw: the request went past no further checkpoint.
  EXPECT_EQ(passes, 2);
  passes = 0;
  EXPECT_THROW(segmenter.foregroundInstances(disc, stopAtTheSecond), Stopped);
  EXPECT_EQ(passes, 2);
}

TEST(OpenCVVisionSegmenter, RefusesEmptyAndUnknownLayouts) {
  OpenCVVisionSegmenter segmenter;
  EXPECT_THROW(segmenter.personSegmentation(image::Image{}), VisionRequestError);
  EXPECT_THROW(segmenter.foregroundInstances(image::Image{}), VisionRequestError);
  // Two channels match no case of the switch in analysisCopy.
  const image::Image twoChannels = image::makeImage(80, 160, 2);
  EXPECT_THROW(segmenter.personSegmentation(twoChannels), VisionRequestError);
  image::Image short_ = image::makeImage(80, 160, 3);
  // Ten bytes cannot hold 80 x 160 x 3 = 38400, so the size check refuses the image before a
  // matrix is laid over its pixels.
  short_.pixels.resize(10);
  EXPECT_THROW(segmenter.foregroundInstances(short_), VisionRequestError);
}

}  // namespace
}  // namespace nimbrel::vision
