// Whether the picture a paced view draws is held below its quality level, as the view tells a
// person ("This machine holds the picture below Quality N"). A frame is held when it drew less than
// its level asks: a share of the level's render scale, fewer splats than its order, or an order a
// renderer cut within the pacing's cap where the cap, not the level, bounded the cut.
//
// The note must not come and go while the picture stays: the pacing's own rise and fall around its
// target changes the frames by a little from one to the next. So a frame after which the pacing
// rose says nothing (the frames are catching up, not settled), and the note changes only after
// several frames in a row say otherwise.
//
// The cap an order was cut within is not the cap of the frame that draws it: a renderer cuts on its
// own queue, and its next cut may start before the UI thread has the order before it. So an order
// counts as cut within one of the caps in force since the order before the last one arrived, and
// says only what holds for all of them: an old, lower cap's cut is not taken for a level drawn
// whole, nor a cut bounded by the level's detail for one held by the cap.
#pragma once

#include <cstdint>
#include <optional>

namespace nimbrel {

// Frames in a row that must say otherwise before the note changes.
inline constexpr int kLevelHoldFrames = 4;

// The least and the most cap an order may have been cut within.
struct CapRange {
  std::uint32_t least = UINT32_MAX;
  std::uint32_t most = 0;
  void add(std::uint32_t cap);
};

// One paced frame against what its level asks.
struct LevelFrame {
  double share = 1;           // the share of the level's render scale it drew at (at most 1)
  std::uint32_t drawn = 0;    // the splats it drew
  std::uint32_t ordered = 0;  // the splats of the order it drew from
  // When the order is a renderer's cut within the cap: the most splats the level draws (its
  // budget, at most the scene's splats) and the caps the order may have been cut within.
  std::optional<std::uint32_t> levelSplats;
  CapRange orderCaps;
  // The cap the pacing gives the frames from now on: a renderer still cutting within a lower one is
  // catching up.
  std::uint32_t cap = UINT32_MAX;
};

// Whether the frame drew less than its level: a share of the render scale or fewer splats than
// its order are held; a cut is held when the cap bounded it below the level's splats (a cut bounded
// by its budget fills it to within a node's children, so an order near its cap; one far below it
// was bounded by the level's detail, which a larger cap would not change). None when the caps the
// order may have been cut within leave it open, or when the pacing has raised the cap beyond them
// (the renderer's cuts are catching up).
std::optional<bool> drawnBelowLevel(const LevelFrame& frame);

struct LevelHold {
  bool held = false;   // what the view says
  int against = 0;     // frames in a row whose verdict differs from `held`
  CapRange lastOrder;  // the caps since the order before the last one arrived, to the last
  CapRange sinceOrder; // the caps since the last order arrived
};

// A new scene: nothing held, the caps starting at the pacing's cap.
void restartLevelHold(LevelHold& hold, std::uint32_t cap);
// The pacing's cap is now `cap`.
void noteFrameCap(LevelHold& hold, std::uint32_t cap);
// An order arrived while the cap is `cap`: the caps it may have been cut within.
CapRange takeOrderCaps(LevelHold& hold, std::uint32_t cap);
// Takes a drawn frame's verdict; `pacingRose`: its time raised the pacing's cap or share, so it
// gives none. True when `held` changed.
bool recordLevelFrame(LevelHold& hold, const LevelFrame& frame, bool pacingRose);

}  // namespace nimbrel
