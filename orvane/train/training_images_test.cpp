#include "orvane/train/training_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "orvane/data/image_io.h"
#include "orvane/data/test_support.h"
#include "platform/image-decode/image_oddities.h"

namespace orvane {
namespace {

using testing::TempDir;

// A scene of `count` opaque w x h PNG views whose red channel is the view index.
Scene writeScene(const TempDir& dir, int count, uint32_t w = 4, uint32_t h = 2) {
  Scene scene;
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path path = dir / ("view" + std::to_string(i) + ".png");
    savePngRgba(path, w, h, std::vector<uint32_t>(std::size_t(w) * h, 0xFF000000u | uint32_t(i)));
    SceneView view;
    view.image.image = path;
    scene.views.push_back(view);
  }
  return scene;
}

TEST(ImageCacheBudget, EnvironmentValue) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  const struct {
    const char* value;
    uint64_t bytes;
  } cases[] = {
      {nullptr, 2147483648ull},
      {"", 2147483648ull},
      {"0", 0},
      {"abc", 0},
      {"MB512", 0},
      {"512", 536870912ull},
      {"512MB", 536870912ull},
      {" 7", 7ull << 20},
      {"17592186044415", 17592186044415ull << 20},  // the largest count that fits
      {"17592186044416", max},                      // would wrap when shifted
      {"99999999999999999999999", max},             // beyond unsigned long long
  };
  for (const auto& c : cases) EXPECT_EQ(parseImageCacheBudget(c.value), c.bytes) << (c.value ? c.value : "unset");
}

TEST(TrainingImages, CachedViewsAreDecodedOnce) {
  TempDir dir;
  const Scene scene = writeScene(dir, 2);
  TrainingImages images(1 << 20);
  images.reset(scene);
  EXPECT_EQ(images.get(0).rgba[0], 0);
  EXPECT_TRUE(images.cached(0));
  EXPECT_EQ(images.bytesHeld(), 32u);
  std::filesystem::remove(scene.views[0].image.image);
  EXPECT_EQ(images.get(0).rgba[0], 0);  // from the cache, the file is gone
  EXPECT_EQ(images.get(1).rgba[0], 1);
  EXPECT_EQ(images.bytesHeld(), 64u);

  images.reset(scene);  // a new scene starts empty
  EXPECT_EQ(images.bytesHeld(), 0u);
  EXPECT_THROW(images.get(0), std::runtime_error);
  EXPECT_THROW(images.get(2), std::runtime_error);  // "Training view index out of range"
}

TEST(TrainingImages, NoBudgetDecodesEveryTime) {
  TempDir dir;
  const Scene scene = writeScene(dir, 1);
  TrainingImages images(0);
  images.reset(scene);
  EXPECT_EQ(images.get(0).width, 4u);
  EXPECT_FALSE(images.cached(0));
  std::filesystem::remove(scene.views[0].image.image);
  EXPECT_THROW(images.get(0), std::runtime_error);
}

TEST(TrainingImages, ImagesBeyondTheBudgetAreNotKept) {
  TempDir dir;
  const Scene scene = writeScene(dir, 3);
  TrainingImages images(70);  // two images of 32 bytes fit, the third does not
  images.reset(scene);
  images.get(0);
  images.get(1);
  EXPECT_EQ(images.get(2).rgba[0], 2);
  EXPECT_FALSE(images.cached(2));
  EXPECT_EQ(images.bytesHeld(), 64u);
  EXPECT_EQ(images.get(0).rgba[0], 0);  // the scratch image did not disturb the slots
}

TEST(TrainingImages, PrefetchHandsOverItsImage) {
  TempDir dir;
  const Scene scene = writeScene(dir, 2);
  TrainingImages images(1 << 20);
  images.reset(scene);
  images.prefetch(1);
  images.prefetch(0);  // one load at a time: ignored
  EXPECT_EQ(images.get(1).rgba[0], 1);
  EXPECT_TRUE(images.cached(1));
  // A cached view is not loaded again.
  std::filesystem::remove(scene.views[1].image.image);
  images.prefetch(1);
  EXPECT_EQ(images.get(1).rgba[0], 1);
}

TEST(TrainingImages, FailedPrefetchIsReportedOnlyWhenTaken) {
  TempDir dir;
  Scene scene = writeScene(dir, 2);
  scene.views[1].image.image = dir / "missing.png";
  TrainingImages images(1 << 20);
  images.reset(scene);
  images.prefetch(1);
  EXPECT_THROW(images.get(1), std::runtime_error);
  images.prefetch(1);
  images.waitPrefetch();  // dropped without a word
  EXPECT_EQ(images.get(0).rgba[0], 0);
  images.prefetch(1);  // left outstanding when the cache goes away
}

// A cancelled run's loads end rather than decode to their end: the loop's own and the prefetch's,
// whose end is told when its view is taken.
TEST(TrainingImages, ACancelledRunEndsItsLoads) {
  TempDir dir;
  Scene scene;
  scene.views.resize(2);
  for (int i = 0; i < 2; ++i) {
    scene.views[i].image.image = dir / ("scans" + std::to_string(i) + ".jpg");
    testing::writeFile(scene.views[i].image.image, imagedecode::testing::jpegOfScans(16, 16, 20));
  }
  std::atomic<bool> cancelled{false};
  TrainingImages images(1 << 20, [&] { return cancelled.load(); });
  images.reset(scene);
  EXPECT_EQ(images.get(0).width, 16u);
  cancelled = true;
  images.prefetch(1);
  EXPECT_THROW(images.get(1), DecodeStopped);
  EXPECT_THROW(images.get(1), DecodeStopped);
  EXPECT_FALSE(images.cached(1));
}

}  // namespace
}  // namespace orvane
