// The frame pacing's rule, with frame times given: slow frames cut the cap to what their time per
// splat affords, fast frames that the cap limits let it double within what theirs affords.
#include "app/renderer/presenter/frame_pacing.h"

#include <gtest/gtest.h>

#include "app/renderer/lod/quality_levels.h"
#include "app/renderer/presenter/frame_plan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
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


double levelScale(int level) { return qualityLevel(level, 1.0).renderScale; }

// One paced frame as the presenter draws it: its target's pixels and splats.
struct PacedFrame {
  long pixels = 0;
  std::uint32_t splats = 0;
};

// Frames of a 1280 x 800 view over a scene of `ordered` splats at the level each frame asks for,
// each frame's time given by `seconds` (its index, and what it drew).
std::vector<PacedFrame> paceFrames(const std::vector<int>& levels,
                                   const std::function<double(std::size_t, const PacedFrame&)>& seconds,
                                   std::uint32_t ordered = 2'000'000) {
  FramePacing pacing;
  std::vector<PacedFrame> frames;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto size = scaledTargetSize(1280, 800, pacedRenderScale(pacing, levelScale(levels[i])));
    PacedFrame frame{size ? long{size->first} * size->second : 0, std::min(ordered, pacing.cap)};
    frames.push_back(frame);
    recordFrameTime(pacing, frame.splats, seconds(i, frame));
  }
  return frames;
}

// Frame times that change at frame `turn`: slow then fast, or fast then slow, each at two
// strengths (slow enough that only fewer pixels help, or only a little over the target).
struct Sequence {
  std::string name;
  std::function<double(std::size_t)> seconds;
};
std::vector<Sequence> sequences(std::size_t turn) {
  const double t = kFrameTargetSeconds;
  auto change = [turn](double first, double then) {
    return [=](std::size_t i) { return i < turn ? first : then; };
  };
  return {{"very slow then fast", change(40 * t, t / 20)}, {"a little slow then fast", change(1.5 * t, t / 4)},
          {"fast then very slow", change(t / 20, 40 * t)}, {"fast then a little slow", change(t / 4, 1.5 * t)},
          {"slow and fast in turn", [t](std::size_t i) { return i % 2 ? t / 10 : 20 * t; }}};
}

// Under the same frame times, whatever level a view starts at and whichever it is switched to
// (before, at and after the frame times change), a higher level never draws fewer pixels or
// splats than a lower one at the same frame, and the chosen level shows on the very next frame:
// fewer pixels for a lower level, more for a higher one, never the frame pacing's rise or fall
// instead.
TEST(FramePacing, UnderTheSameFrameTimesAHigherLevelNeverDrawsLessAndAChosenLevelShowsAtOnce) {
  constexpr std::size_t kFrames = 24, kTurn = 10;
  for (const Sequence& sequence : sequences(kTurn)) {
    for (const std::size_t choice : {std::size_t{4}, kTurn, kTurn + 1, kTurn + 5}) {
      for (int from = kMinQualityLevel; from <= kMaxQualityLevel; ++from) {
        std::vector<std::vector<PacedFrame>> runs;
        for (int to = kMinQualityLevel; to <= kMaxQualityLevel; ++to) {
          std::vector<int> levels(kFrames, from);
          std::fill(levels.begin() + static_cast<std::ptrdiff_t>(choice), levels.end(), to);
          runs.push_back(paceFrames(levels, [&](std::size_t i, const PacedFrame&) { return sequence.seconds(i); }));
          const std::vector<PacedFrame>& run = runs.back();
          SCOPED_TRACE(sequence.name + ", level " + std::to_string(from) + " then " + std::to_string(to) +
                       " at frame " + std::to_string(choice));
          if (to < from) {
            EXPECT_LT(run[choice].pixels, run[choice - 1].pixels);
          }
          if (to > from) {
            EXPECT_GT(run[choice].pixels, run[choice - 1].pixels);
          }
        }
        for (std::size_t lower = 0; lower < runs.size(); ++lower) {
          for (std::size_t higher = lower + 1; higher < runs.size(); ++higher) {
            for (std::size_t i = 0; i < kFrames; ++i) {
              SCOPED_TRACE(sequence.name + ", from level " + std::to_string(from) + ", levels " +
                           std::to_string(lower + 1) + " and " + std::to_string(higher + 1) + " chosen at frame " +
                           std::to_string(choice) + ", frame " + std::to_string(i));
              EXPECT_LE(runs[lower][i].pixels, runs[higher][i].pixels);
              EXPECT_LE(runs[lower][i].splats, runs[higher][i].splats);
            }
          }
        }
      }
    }
  }
}

// A device whose frames cost what they draw (each splat covers pixels in proportion to the
// target's, as large splats near the eye do; the fewest splats take 0.2 s at level 5): with
// the camera still, the frames settle, and each level keeps its picture, the higher one
// sharper. (Were each level's share to settle where its own frames take the target, every level
// would draw the same pixels.) No level is drawn above its own render scale.
TEST(FramePacing, OnASlowDeviceTheLevelsStillDifferOnceTheFramesSettle) {
  const double secondsPerSplatPixel = 2.4e-10;
  std::vector<long> settled;
  for (int level = kMinQualityLevel; level <= kMaxQualityLevel; ++level) {
    const std::vector<PacedFrame> frames = paceFrames(std::vector<int>(60, level), [&](std::size_t, const PacedFrame& f) {
      return secondsPerSplatPixel * static_cast<double>(f.splats) * static_cast<double>(f.pixels);
    });
    const auto full = scaledTargetSize(1280, 800, levelScale(level));
    for (const PacedFrame& f : frames) EXPECT_LE(f.pixels, long{full->first} * full->second) << "level " << level;
    settled.push_back(frames.back().pixels);
    // Settled: a frame's own pixels truncate its size, so the last frames may differ by a little.
    EXPECT_NEAR(frames[frames.size() - 2].pixels, frames.back().pixels, frames.back().pixels / 50) << "level " << level;
  }
  for (std::size_t i = 1; i < settled.size(); ++i) {
    EXPECT_GT(settled[i], settled[i - 1] * 1.15) << "level " << i + 1 << " against level " << i;
  }
}

}  // namespace
}  // namespace nimbrel
