// The frame pacing's rule, with frame times given: slow frames cut the cap to what their time per
// splat affords, fast frames that the cap limits let it double within what theirs affords.
#include "app/renderer/presenter/frame_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nimbrel {
namespace {

TEST(FramePacing, SlowFramesCutTheCapAndFastOnesLetItGrowWithinWhatTheyAfford) {
  struct Case {
    const char* name;
    FramePacing before;
    std::uint32_t drawn;
    double seconds;
    FramePacing expected;
  };
  const double t = kFrameTargetSeconds;
  const std::uint32_t least = kFramePacingMinimumSplats;
  const std::vector<Case> cases = {
      {"a slow frame gets the count its time per splat affords", {100'000}, 100'000, 4 * t, {25'000}},
      {"a slow frame below the cap cuts it as well", {100'000}, 40'000, 2 * t, {20'000}},
      {"a frame too slow even at the fewest splats also lowers the scale", {4 * least}, 4 * least, 16 * t, {least, 0.5}},
      {"the scale no lower than its least", {least}, least, 1000 * t, {least, kFramePacingMinimumScale}},
      {"a fast frame at the cap doubles it", {10'000}, 10'000, t / 10, {20'000}},
      {"a fast frame near the target grows only to what it affords", {10'000}, 10'000, t / 1.25, {12'500}},
      {"a fast frame gives back the scale before any splat", {least, 0.5}, least, t / 4, {least, 0.5 * std::sqrt(2.0)}},
      {"the scale no higher than the whole", {least, 0.9}, least, t / 4, {least, 1.0}},
      {"a frame the cap did not limit says nothing of a larger cap", {100'000}, 10'000, t / 10, {100'000}},
      {"a frame on time keeps the cap", {10'000}, 10'000, t, {10'000}},
      {"a frame that drew nothing keeps the cap", {10'000}, 0, 10 * t, {10'000}},
      {"a slow frame of fewer splats than the least cap says nothing of them", {10'000}, least - 1, 100 * t, {10'000}},
      {"no time measured keeps the cap", {10'000}, 10'000, 0, {10'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePacing pacing = c.before;
    const bool changed = c.expected.cap != c.before.cap || c.expected.scale != c.before.scale;
    EXPECT_EQ(recordFrameTime(pacing, c.drawn, c.seconds), changed);
    EXPECT_EQ(pacing.cap, c.expected.cap);
    EXPECT_DOUBLE_EQ(pacing.scale, c.expected.scale);
  }
}

// A device whose frames cost the same per splat: from a new scene's start the cap grows while
// frames are fast and settles where they take the target, and no frame it allows is slow.
TEST(FramePacing, ASceneStartsLowAndSettlesAtTheCountItsFramesAfford) {
  const double secondsPerSplat = 1e-6;
  const auto affordable = static_cast<std::uint32_t>(kFrameTargetSeconds / secondsPerSplat);
  FramePacing pacing{7'000'000, 0.5};
  restartFramePacing(pacing);
  EXPECT_EQ(pacing.cap, kFramePacingStartSplats);
  EXPECT_EQ(pacing.scale, 1.0);
  const std::uint32_t sceneOrder = 3'000'000;
  for (int frame = 0; frame < 40; ++frame) {
    const std::uint32_t drawn = std::min(sceneOrder, pacing.cap);
    EXPECT_LE(drawn * secondsPerSplat, kFrameTargetSeconds * 1.0001) << "frame " << frame;
    recordFrameTime(pacing, drawn, drawn * secondsPerSplat);
  }
  EXPECT_NEAR(static_cast<double>(pacing.cap), affordable, affordable * 0.001);
}

}  // namespace
}  // namespace nimbrel
