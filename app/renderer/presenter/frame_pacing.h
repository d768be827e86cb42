// How much a frame may draw, so that no frame holds the UI thread for long on any GL driver. A
// machine without a GPU (a virtual machine, a remote desktop) draws on a software renderer, where
// a frame a GPU draws in milliseconds takes seconds, and the window system waits for it on the UI
// thread. Each drawn frame's time (to the end of its GL work) sets the next frame's splat cap: a
// slow frame cuts it to what the time it measured per splat allows within the target; frames that
// stay fast while the cap limits them let it double, never beyond what their own time per splat
// allows. Where even the fewest splats are slow (each covers much of a large window), the render
// scale goes down as well, and comes back first once frames are fast. A new scene starts low, so
// its first frame is short too.
//
// The quality level is the ceiling: the scale is a share (at most the whole) of the level's render
// scale and the cap is held within the level's budget by the renderer, so pacing only lowers what
// is drawn. The share answers for the pixels of the highest level: a frame's time counts as if it
// had been drawn at the highest render scale, so under the same frames every level keeps the same
// share and a higher level draws more pixels than a lower one (without that, the share of each
// level would settle where its frames take the target, and every level would draw the same
// picture). A frame at another level than the last one starts from the share that moves the
// picture the level's way, so the chosen level shows on that frame.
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
// The render scale of the highest quality level (and of the start-up animation): the most any frame
// draws at, which the share of the render scale answers for.
inline constexpr double kHighestRenderScale = 0.9;
// Frames that raise the cap or the share by less than this part of it have settled.
inline constexpr std::uint32_t kFramePacingSettledStep = 32;

struct FramePacing {
  std::uint32_t cap = kFramePacingStartSplats;  // the most splats the next frame draws
  double scale = 1;                             // the share of the level's render scale (at most 1)
  // The level's render scale of the last drawn frame (0 before any) and the share it drew at.
  double levelScale = 0;
  double drawnShare = 1;
  // The last frame's time raised the cap or the share by more than a 32nd: the frames are catching
  // up, not settled.
  bool rising = false;
};

// A new scene's first frames start at the start cap and the full render scale.
void restartFramePacing(FramePacing& pacing);

// The render scale of the next frame at the level's render scale `levelScale`: the level's scale
// times the share, never above the level's. After a frame at another level's scale the share is
// the lesser (a lower level) or the greater (a higher one) of the share now and the one the last
// frame drew at, so the next frame moves the level's way whatever the last frame's time did.
double pacedRenderScale(FramePacing& pacing, double levelScale);

// Takes the time of a frame that drew `drawnSplats`; true when the cap or the scale changed. A
// frame of fewer than the least cap's splats changes nothing.
bool recordFrameTime(FramePacing& pacing, std::uint32_t drawnSplats, double seconds);

}  // namespace nimbrel
