/*
 * Exercises the building blocks of segmentation one at a time: box arithmetic, the reseeded
 * GrabCut, the foreground mask, and the people detector with its refinement. The geometry tests
 * compare exact rectangles. The mask tests run OpenCV on drawn discs or example photographs and
 * judge the result by pixel equality, overlap or pixel counts. A missing example picture makes
 * exampleMat throw, which fails the test instead of skipping it.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <thread>

#include "app/platform/vision/foreground_segmentation.h"
#include "app/platform/vision/person_segmentation.h"
#include "app/platform/vision/seeded_grab_cut.h"
#include "app/platform/vision/vision_test_support.h"

namespace nimbrel::vision {
namespace {

using testing::discPicture;
using testing::exampleMat;
using testing::matOfImage;
using testing::streetFrame;

// Size and type go first because comparing matrices of different sizes throws. countNonZero takes
// a single channel, so this serves masks and not colour pictures.
bool sameMat(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

// The & works on bits, so both masks must use the same non-zero value: 1 and 2 would not overlap.
// Two blank masks count as a perfect match, which avoids 0 / 0.
double intersectionOverUnion(const cv::Mat& a, const cv::Mat& b) {
  const double both = cv::countNonZero(a & b);
  const double either = cv::countNonZero(a | b);
  return either == 0 ? 1 : both / either;
}

TEST(GrownPersonBox, GrowsByATenthHalfOnEachSideAndStaysInside) {
  struct Case {
    cv::Rect box;
    cv::Size bounds;
    cv::Rect expected;
  };
  // In the fourth row 74 / 20 = 3.7 rounds to 4, so the left edge moves from 950 to 946. The right
  // edge is already at 1024, hence a width of 78.
  const Case cases[] = {
      {{100, 100, 64, 128}, {1024, 768}, {97, 94, 70, 140}},   // 3.2 -> 3, 6.4 -> 6
      {{100, 100, 100, 200}, {1024, 768}, {95, 90, 110, 220}},
      {{0, 0, 100, 200}, {1024, 768}, {0, 0, 105, 210}},       // clipped at the top left
      {{950, 600, 74, 168}, {1024, 768}, {946, 592, 78, 176}},  // clipped at the bottom right
      {{0, 0, 1024, 768}, {1024, 768}, {0, 0, 1024, 768}},
      {{10, 10, 5, 5}, {100, 100}, {10, 10, 5, 5}},             // 0.25 rounds to no growth
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grownPersonBox(c.box, c.bounds), c.expected) << c.box;
  }
}

TEST(ForegroundRectangle, InsetATenthOnEachSideOrNoneWhenTooSmall) {
  EXPECT_EQ(foregroundRectangle({320, 240}), cv::Rect(32, 24, 256, 192));
  EXPECT_EQ(foregroundRectangle({320, 179}), cv::Rect(32, 17, 256, 145));  // 17.9 rounds down
  // Ten is the smallest side that leaves a border: a tenth is 1, and 10 - 2 * 1 = 8 remain.
  EXPECT_EQ(foregroundRectangle({10, 10}), cv::Rect(1, 1, 8, 8));
  EXPECT_EQ(foregroundRectangle({9, 320}), std::nullopt);  // no border column
  EXPECT_EQ(foregroundRectangle({320, 9}), std::nullopt);
  EXPECT_EQ(foregroundRectangle({0, 0}), std::nullopt);
}

TEST(GrabCutCanRun, NeedsTheRectangleInsideWithSamplesOnBothSides) {
  EXPECT_TRUE(grabCutCanRun({100, 100}, {10, 10, 80, 80}));
  EXPECT_FALSE(grabCutCanRun({100, 100}, {0, 0, 100, 100}));  // nothing outside
  // 4 x 4 is 16 pixels, below the 25 of grabCutMinimumSamples.
  EXPECT_FALSE(grabCutCanRun({100, 100}, {10, 10, 4, 4}));    // too little inside
  EXPECT_FALSE(grabCutCanRun({100, 100}, {-1, 10, 50, 50}));
  EXPECT_FALSE(grabCutCanRun({100, 100}, {60, 10, 50, 50}));  // past the right edge
  EXPECT_FALSE(grabCutCanRun({100, 100}, {10, 10, 0, 50}));
}

TEST(SeededGrabCut, SameMaskWhateverTheGeneratorDrewBeforeAndOnAnyThread) {
  cv::Mat picture;
  cv::resize(exampleMat("messi5.jpg"), picture, cv::Size(274, 171), 0, 0, cv::INTER_AREA);
  const cv::Rect rect(30, 15, 210, 140);
  const cv::Mat first = seededGrabCut(picture, rect);
  // Moves this thread's generator on by 1000 draws, so the second run would start from another
  // state if it did not reseed.
  for (int i = 0; i < 1000; ++i) cv::theRNG().next();
  const cv::Mat second = seededGrabCut(picture, rect);
  cv::Mat third;
  // A new thread has a generator of its own, untouched by the draws above. The join comes before
  // `third` is read.
  std::thread([&] { third = seededGrabCut(picture, rect); }).join();
  EXPECT_TRUE(sameMat(first, second));
  EXPECT_TRUE(sameMat(first, third));
  EXPECT_GT(cv::countNonZero(first), 0);
}

// What a request's caller throws at a checkpoint to stop it.
struct Stopped {};

TEST(SeededGrabCut, AsksBetweenItsIterationsAndCutsAsOneRunOfThemAll) {
  cv::Mat picture;
  cv::resize(exampleMat("messi5.jpg"), picture, cv::Size(274, 171), 0, 0, cv::INTER_AREA);
  const cv::Rect rect(30, 15, 210, 140);
  // OpenCV's GrabCut of every iteration in one call, from the same seed.
  cv::Mat labels(picture.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat background;
  cv::Mat foreground;
  // Must directly precede the GrabCut call: a draw in between would change the k-means seeding.
  cv::theRNG() = cv::RNG(grabCutSeed);
  cv::grabCut(picture, labels, rect, background, foreground, grabCutIterations, cv::GC_INIT_WITH_RECT);
  cv::Mat oneRun;
  // The labels are 0 background, 1 foreground, 2 probable background and 3 probable foreground, so
  // the low bit marks both kinds of foreground.
  cv::bitwise_and(labels, cv::Scalar(1), oneRun);
  oneRun = oneRun * 255;

  int asked = 0;
  EXPECT_TRUE(sameMat(seededGrabCut(picture, rect, [&] { ++asked; }), oneRun));
  // Five iterations have four gaps between them.
  EXPECT_EQ(asked, grabCutIterations - 1);
  asked = 0;
  EXPECT_THROW(seededGrabCut(picture, rect,
                             [&] {
                               if (++asked == 2) throw Stopped();
                             }),
               Stopped);
  // Still 2 after the throw: the run ended at that checkpoint and asked no more.
  EXPECT_EQ(asked, 2);
}

TEST(SeededGrabCut, LabelsOnlyInsideTheRectangleAsForeground) {
  const cv::Mat picture = discPicture(200, 160, 40);
  const cv::Rect rect(20, 16, 160, 128);
  const cv::Mat mask = seededGrabCut(picture, rect);
  cv::Mat outside = mask.clone();
  // `outside(rect)` is a view into the clone, so this clears the inside there and leaves `mask`
  // whole.
  outside(rect).setTo(0);
  EXPECT_EQ(cv::countNonZero(outside), 0);
  double low = 0, high = 0;
  cv::minMaxLoc(mask, &low, &high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 255);
}

TEST(ForegroundMask, FindsADiscOnABackground) {
  const cv::Mat picture = discPicture(320, 240, 60);
  cv::Mat disc = cv::Mat::zeros(picture.size(), CV_8UC1);
  // Same centre and radius as discPicture draws: 320 / 2, 240 / 2 and 60.
  cv::circle(disc, cv::Point(160, 120), 60, cv::Scalar(255), cv::FILLED);
  const std::optional<cv::Mat> mask = foregroundMask(picture);
  ASSERT_TRUE(mask);
  EXPECT_GT(intersectionOverUnion(*mask, disc), 0.9);
}

TEST(ForegroundMask, NoInstanceForATinySubjectOrATinyPicture) {
  EXPECT_EQ(foregroundMask(discPicture(320, 240, 3)), std::nullopt);  // under 2% of the picture
  EXPECT_EQ(foregroundMask(discPicture(9, 9, 2)), std::nullopt);
}

TEST(MaskCoverage, ShareOfNonZeroPixels) {
  cv::Mat mask = cv::Mat::zeros(10, 10, CV_8UC1);
  // 5 x 2 pixels of 100 give 0.1. The value 1 instead of 255 shows that the share counts pixels
  // and does not sum them.
  mask(cv::Rect(0, 0, 5, 2)).setTo(1);
  EXPECT_DOUBLE_EQ(maskCoverage(mask), 0.1);
  EXPECT_DOUBLE_EQ(maskCoverage(cv::Mat()), 0);
}

TEST(DetectPeople, FindsUprightWalkersAndNobodyInPicturesWithoutPeople) {
  const std::vector<cv::Rect> walkers = detectPeople(matOfImage(streetFrame(40)));
  // ASSERT ends the test here on a wrong count, before the indexing below. The tops lie near 89,
  // 172 and 285, which is why x runs 566, 254, 679.
  ASSERT_EQ(walkers.size(), 3u);
  // Sorted by position: top row first.
  EXPECT_NEAR(walkers[0].x, 566, 8);
  EXPECT_NEAR(walkers[1].x, 254, 8);
  EXPECT_NEAR(walkers[2].x, 679, 8);
  for (const cv::Rect& walker : walkers) EXPECT_NEAR(walker.height, 140, 12);
  for (const char* name : {"fruits.jpg", "baboon.jpg", "home.jpg"}) {
    EXPECT_TRUE(detectPeople(exampleMat(name)).empty()) << name;
  }
  EXPECT_TRUE(detectPeople(cv::Mat::zeros(127, 300, CV_8UC3)).empty());  // below one window
}

TEST(PersonMask, RefinedInsideTheGrownBoxesAndCoveringPartOfEach) {
  const cv::Mat picture = matOfImage(streetFrame(0));
  const std::vector<cv::Rect> walkers = detectPeople(picture);
  ASSERT_EQ(walkers.size(), 2u);
  const cv::Mat mask = personMask(picture);
  cv::Mat outside = mask.clone();
  for (const cv::Rect& box : walkers) {
    // A walker fills roughly a fifth of the detector's box, which holds margins of its own.
    const double inBox = cv::countNonZero(mask(box));
    // For a box of 73 x 145 = 10585 pixels the bounds are about 847 and 5292.
    EXPECT_GT(inBox, 0.08 * box.area()) << box;
    EXPECT_LT(inBox, 0.5 * box.area()) << box;
    // Once the grown box of each walker is cleared, a pixel still set was marked outside them all.
    outside(grownPersonBox(box, picture.size())).setTo(0);
  }
  EXPECT_EQ(cv::countNonZero(outside), 0);
}

// The box is the whole picture, so growing it is clipped away and no pixel is left outside it.
TEST(AddRefinedPerson, MarksTheWholeBoxWhenGrabCutHasNoBackgroundToLearn) {
  const cv::Mat picture = discPicture(64, 128, 20);
  cv::Mat mask = cv::Mat::zeros(picture.size(), CV_8UC1);
  addRefinedPerson(picture, cv::Rect(0, 0, 64, 128), mask);
  EXPECT_EQ(cv::countNonZero(mask), 64 * 128);
}

TEST(AddRefinedPerson, KeepsTheLargerValueWhereBoxesOverlap) {
  const cv::Mat picture = matOfImage(streetFrame(0));
  const std::vector<cv::Rect> boxes = detectPeople(picture);
  ASSERT_FALSE(boxes.empty());
  // Starting from a full mask, a refinement that overwrote instead of taking the maximum would
  // leave zeros behind.
  cv::Mat mask(picture.size(), CV_8UC1, cv::Scalar(255));
  addRefinedPerson(picture, boxes.front(), mask);
  EXPECT_EQ(cv::countNonZero(mask), static_cast<int>(mask.total()));
}

}  // namespace
}  // namespace nimbrel::vision
