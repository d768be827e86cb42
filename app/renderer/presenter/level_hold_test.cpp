// Whether the picture is held below its quality level, with frame times given: the verdict of
// single frames, the caps an order may have been cut within, and views whose frames settle (all
// levels at one picture, every level drawn whole, frames hovering at the target) followed frame by
// frame through the pacing and a renderer that cuts within its cap a few frames late.
#include "app/renderer/presenter/level_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/renderer/lod/quality_levels.h"
#include "app/renderer/presenter/frame_pacing.h"
#include "app/renderer/presenter/frame_plan.h"

namespace nimbrel {
namespace {

CapRange caps(std::uint32_t least, std::uint32_t most) {
  CapRange range;
  range.add(least);
  range.add(most);
  return range;
}

LevelFrame frameOf(double share, std::uint32_t drawn, std::uint32_t ordered,
                   std::optional<std::uint32_t> levelSplats = std::nullopt, CapRange orderCaps = {},
                   std::optional<std::uint32_t> cap = std::nullopt) {
  LevelFrame frame;
  frame.cap = cap.value_or(orderCaps.most);
  frame.share = share;
  frame.drawn = drawn;
  frame.ordered = ordered;
  frame.levelSplats = levelSplats;
  frame.orderCaps = orderCaps;
  return frame;
}

TEST(LevelHold, AFrameIsHeldWhenItDrewLessThanItsLevel) {
  struct Case {
    const char* name;
    LevelFrame frame;
    std::optional<bool> held;
  };
  const std::vector<Case> cases = {
      {"the whole order at the level's scale", frameOf(1, 5'000, 5'000), false},
      {"a share of the level's scale", frameOf(0.8, 5'000, 5'000), true},
      {"the nearest splats of a larger order", frameOf(1, 4'096, 9'000), true},
      {"a cut filling a cap below the level's splats", frameOf(1, 9'000, 9'000, 850'000, caps(10'000, 10'000)), true},
      {"a cut within a node's children of its cap", frameOf(1, 7'600, 7'600, 850'000, caps(10'000, 10'000)), true},
      {"a cut far below its cap: the level's detail bounded it", frameOf(1, 3'000, 3'000, 850'000, caps(10'000, 10'000)),
       false},
      {"a cut within a cap at the level's splats", frameOf(1, 850'000, 850'000, 850'000, caps(900'000, 900'000)), false},
      {"a full cut of a scene smaller than the level's budget", frameOf(1, 200'000, 200'000, 200'000, caps(300'000, 300'000)),
       false},
      {"a cut near the least of its caps but not the most: either may have cut it",
       frameOf(1, 10'000, 10'000, 850'000, caps(10'000, 40'000)), std::nullopt},
      {"a cut near the most of its caps: held whichever cut it", frameOf(1, 39'000, 39'000, 850'000, caps(10'000, 40'000)),
       true},
      {"a cut far below the least of its caps", frameOf(1, 2'000, 2'000, 850'000, caps(10'000, 40'000)), false},
      {"a cut filling its cap while the pacing has raised the cap since: the renderer catches up",
       frameOf(1, 10'000, 10'000, 850'000, caps(10'000, 10'000), 20'000), std::nullopt},
      {"a cut filling its cap, the pacing's cap a little higher since", frameOf(1, 10'000, 10'000, 850'000, caps(10'000, 10'000), 10'100),
       true},
      {"a cut that a cap at the level's splats may have made", frameOf(1, 10'000, 10'000, 850'000, caps(10'000, 900'000)),
       std::nullopt},
      {"an order that is not a cut: the cap says nothing", frameOf(1, 9'000, 9'000, std::nullopt, caps(10'000, 10'000)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drawnBelowLevel(c.frame), c.held);
  }
}

// The renderer's next cut may start before the last order reaches the view, so an order counts as
// cut within any cap since the order before the last one.
TEST(LevelHold, AnOrderMayHaveBeenCutWithinAnyCapSinceTheOrderBeforeTheLast) {
  LevelHold hold;
  restartLevelHold(hold, 4'096);
  noteFrameCap(hold, 8'192);
  CapRange first = takeOrderCaps(hold, 8'192);
  EXPECT_EQ(first.least, 4'096u);
  EXPECT_EQ(first.most, 8'192u);
  noteFrameCap(hold, 16'384);
  noteFrameCap(hold, 12'000);
  const CapRange second = takeOrderCaps(hold, 12'000);
  EXPECT_EQ(second.least, 4'096u);
  EXPECT_EQ(second.most, 16'384u);
  // The cap steady since: the order after the next was cut within it.
  takeOrderCaps(hold, 12'000);
  const CapRange settled = takeOrderCaps(hold, 12'000);
  EXPECT_EQ(settled.least, 12'000u);
  EXPECT_EQ(settled.most, 12'000u);
}

TEST(LevelHold, TheNoteChangesOnlyAfterSeveralFramesInARowSayOtherwise) {
  const LevelFrame held = frameOf(0.5, 1'000, 1'000);
  const LevelFrame whole = frameOf(1, 1'000, 1'000);
  LevelHold hold;
  // Frames after which the pacing rose say nothing, and break no run.
  for (int i = 0; i + 1 < kLevelHoldFrames; ++i) {
    EXPECT_FALSE(recordLevelFrame(hold, held, false));
    EXPECT_FALSE(recordLevelFrame(hold, whole, true));
  }
  EXPECT_TRUE(recordLevelFrame(hold, held, false));
  EXPECT_TRUE(hold.held);
  // A frame drawn whole in between starts the run again.
  for (int i = 0; i + 1 < kLevelHoldFrames; ++i) EXPECT_FALSE(recordLevelFrame(hold, whole, false));
  EXPECT_FALSE(recordLevelFrame(hold, held, false));
  for (int i = 0; i + 1 < kLevelHoldFrames; ++i) EXPECT_FALSE(recordLevelFrame(hold, whole, false));
  EXPECT_TRUE(hold.held);
  EXPECT_TRUE(recordLevelFrame(hold, whole, false));
  EXPECT_FALSE(hold.held);
}

// A view of 1280 x 800 on this machine's budgets (no GPU family: the factor 0.85), its renderer
// cutting the scene within the pacing's cap and the level's budget. A cut takes `cutFrames` frames
// and the next one starts as soon as it is published, with the cap of that frame; it fills its
// budget unless the level's detail asks for fewer splats.
struct Scene {
  std::uint32_t splats = 0;
  std::function<std::uint32_t(int level)> detail;  // the splats the level's detail cuts
};
struct Frame {
  int level = 0;
  long pixels = 0;
  std::uint32_t drawn = 0;
  bool held = false;  // what the note says after it
};

std::vector<Frame> viewFrames(const Scene& scene, const std::vector<int>& levels,
                              const std::function<double(std::size_t, long pixels, std::uint32_t splats)>& seconds,
                              int cutFrames = 3) {
  FramePacing pacing;
  LevelHold hold;
  restartLevelHold(hold, pacing.cap);
  std::uint32_t order = 0;
  CapRange orderCaps = caps(pacing.cap, pacing.cap);
  std::uint32_t cutBudget = 0;
  int cutLeft = 0;
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const QualityLevel level = qualityLevel(levels[i], 0.85);
    const std::uint32_t levelSplats = std::min(level.maxSplatBudget, scene.splats);
    if (cutLeft > 0 && --cutLeft == 0) {
      order = std::min(cutBudget, scene.detail(levels[i]));
      orderCaps = takeOrderCaps(hold, pacing.cap);
    }
    if (cutLeft == 0) {
      cutBudget = std::min(levelSplats, pacing.cap);
      cutLeft = cutFrames;
    }
    const double scale = pacedRenderScale(pacing, level.renderScale);
    const auto size = scaledTargetSize(1280, 800, scale);
    Frame frame{levels[i], size ? long{size->first} * size->second : 0, std::min(order, pacing.cap)};
    const FramePacing before = pacing;
    recordFrameTime(pacing, frame.drawn, seconds(i, frame.pixels, frame.drawn));
    noteFrameCap(hold, pacing.cap);
    if (frame.drawn > 0) {
      recordLevelFrame(hold, frameOf(before.drawnShare, frame.drawn, order, levelSplats, orderCaps, pacing.cap),
                       pacing.rising);
    }
    frame.held = hold.held;
    frames.push_back(frame);
  }
  return frames;
}

// Levels as a person tries them after a load: 3, then 1, 2, 3, 4 and 5, each held long enough for
// the frames to settle.
constexpr std::size_t kFramesPerLevel = 200;
std::vector<int> levelCycle() {
  std::vector<int> levels;
  for (const int level : {3, 1, 2, 3, 4, 5}) levels.insert(levels.end(), kFramesPerLevel, level);
  return levels;
}

// The last quarter of each level's frames, where they have settled.
template <typename Check>
void forSettledFrames(const std::vector<Frame>& frames, Check check) {
  for (std::size_t start = 0; start < frames.size(); start += kFramesPerLevel) {
    for (std::size_t i = start + kFramesPerLevel * 3 / 4; i < std::min(frames.size(), start + kFramesPerLevel); ++i) {
      check(i, frames[i]);
    }
  }
}

const Scene kLargeScene{2'400'000, [](int) { return 2'400'000u; }};
const Scene kSmallScene{200'000, [](int level) { return 40'000u * static_cast<std::uint32_t>(level); }};

// A large scene on a slow device: each level settles at a picture below its own (the same splats
// at every level where the splats are slow, a share of each level's scale where the pixels are),
// and the note says so at every level from the frame it settles to the next level, never going.
TEST(LevelHold, WhereEveryLevelIsHeldTheNoteShowsAtEachLevelAndStays) {
  const double t = kFrameTargetSeconds;
  struct Device {
    const char* name;
    std::function<double(std::size_t, long, std::uint32_t)> seconds;
  };
  const std::vector<Device> devices = {
      {"slow splats: every level draws the same splats", [](std::size_t, long, std::uint32_t s) { return s * 2e-5; }},
      {"slow splats, a little off the time per splat each frame",
       [](std::size_t i, long, std::uint32_t s) { return s * 2e-5 * (i % 3 == 0 ? 1.04 : 0.97); }},
      {"slow pixels: every level draws a share of its scale",
       [](std::size_t, long p, std::uint32_t s) { return 2.4e-10 * static_cast<double>(p) * s; }},
      {"a cut that comes many frames late", [t](std::size_t, long, std::uint32_t s) { return s * t / 5'000; }},
  };
  for (const Device& device : devices) {
    SCOPED_TRACE(device.name);
    const int cutFrames = std::string(device.name).find("late") != std::string::npos ? 12 : 3;
    const std::vector<Frame> frames = viewFrames(kLargeScene, levelCycle(), device.seconds, cutFrames);
    forSettledFrames(frames, [&](std::size_t i, const Frame& f) {
      EXPECT_TRUE(f.held) << "frame " << i << " at level " << f.level << ", " << f.drawn << " splats";
      EXPECT_LT(f.drawn, qualityLevel(1, 0.85).maxSplatBudget);
    });
  }
  // Where the splats are slow every level settles at the same splats: the picture the person saw
  // at every level, which the note must tell.
  const std::vector<Frame> same = viewFrames(kLargeScene, levelCycle(), devices[0].seconds);
  EXPECT_EQ(same[kFramesPerLevel - 1].drawn, same.back().drawn);
}

// A small scene on a fast device: every level is drawn whole (its detail's cut, at its scale), and
// the note never shows, from the load's first frames on, while the cap climbs behind late cuts.
TEST(LevelHold, WhereTheLevelsAreDrawnWholeTheNoteNeverShows) {
  for (const int cutFrames : {1, 3, 12}) {
    SCOPED_TRACE("cuts " + std::to_string(cutFrames) + " frames late");
    const std::vector<Frame> frames =
        viewFrames(kSmallScene, levelCycle(), [](std::size_t, long, std::uint32_t) { return 0.002; }, cutFrames);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_FALSE(frames[i].held) << "frame " << i;
    forSettledFrames(frames, [&](std::size_t i, const Frame& f) {
      EXPECT_EQ(f.drawn, kSmallScene.detail(f.level)) << "frame " << i;
      const auto whole = scaledTargetSize(1280, 800, qualityLevel(f.level, 0.85).renderScale);
      EXPECT_EQ(f.pixels, long{whole->first} * whole->second) << "frame " << i;
    });
  }
}

// Frame times hovering about the target (a little over, then a little under): the pacing's cap
// rises and falls by a few percent from frame to frame, and the note does not follow it. Where
// the level's splats lie far beyond what the frames afford it stays on; where the level is drawn
// whole at about the target's time it settles one way and stays.
TEST(LevelHold, FramesHoveringAtTheTargetDoNotMakeTheNoteBlink) {
  const double t = kFrameTargetSeconds;
  struct Case {
    const char* name;
    Scene scene;
    double secondsPerSplat;
    std::optional<bool> settled;
  };
  const std::vector<Case> cases = {
      {"held far below the level", kLargeScene, t / 60'000, true},
      {"the level's splats at the target", Scene{2'400'000, [](int) { return 2'400'000u; }},
       t / qualityLevel(3, 0.85).maxSplatBudget, std::nullopt},
      {"a small scene's whole detail at the target", kSmallScene, t / kSmallScene.detail(3), std::nullopt},
  };
  for (const auto& wobble : std::vector<std::vector<double>>{{1.03, 0.97}, {1.05, 0.99, 0.96}, {1.01, 1.02, 0.95, 0.98}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(wobble.size()) + " frame times in turn");
      const std::vector<Frame> frames = viewFrames(c.scene, std::vector<int>(240, 3), [&](std::size_t i, long, std::uint32_t s) {
        return s * c.secondsPerSplat * wobble[i % wobble.size()];
      });
      int changes = 0;
      for (std::size_t i = 121; i < frames.size(); ++i) changes += frames[i].held != frames[i - 1].held;
      EXPECT_EQ(changes, 0);
      if (c.settled) {
        EXPECT_EQ(frames.back().held, *c.settled);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
