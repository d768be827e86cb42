// How much a frame may draw, so that no frame holds the UI thread for long on any GL driver. A
// machine without a GPU (a virtual machine, a remote desktop) draws on a software renderer, where
// a frame a GPU draws in milliseconds takes seconds, and the window system waits for it on the UI
// thread. Each drawn frame's time (to the end of its GL work) sets the next frame's splat cap: a
// slow frame cuts it to what the time it measured per splat allows within the target; frames that
// stay fast while the cap limits them let it double, never beyond what their own time per splat
// allows. Where even the fewest splats are slow (each covers much of a large window), the render
// scale goes down as well, and comes back first once frames are fast. A new scene starts low, so
// its first frame is short too.
#pragma once

#include <cstdint>

namespace nimbrel {

// Well inside the 100 ms a frame may hold the UI thread: the measured time per splat varies with
// the view, and the window system's own copy of the frame comes on top.
inline constexpr double kFrameTargetSeconds = 0.04;
inline constexpr std::uint32_t kFramePacingStartSplats = 4'096;
inline constexpr std::uint32_t kFramePacingMinimumSplats = 1'024;
// The least share of the render scale a slow device is given (an eighth of the pixels).
inline constexpr double kFramePacingMinimumScale = 0.35;
// A frame under this took no noticeable share of the UI thread: the next one follows at once.
inline constexpr double kFrameGapThresholdSeconds = 0.016;

struct FramePacing {
  std::uint32_t cap = kFramePacingStartSplats;  // the most splats the next frame draws
  double scale = 1;                             // multiplies the frame's render scale
};

// A new scene's first frames start at the start cap and the full render scale.
void restartFramePacing(FramePacing& pacing);

// Takes the time of a frame that drew `drawnSplats`; true when the cap or the scale changed. A
// frame of fewer than the least cap's splats changes nothing.
bool recordFrameTime(FramePacing& pacing, std::uint32_t drawnSplats, double seconds);

}  // namespace nimbrel
