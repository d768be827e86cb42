#include "app/renderer/presenter/frame_pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbrel {

void restartFramePacing(FramePacing& pacing) { pacing = FramePacing{}; }

double pacedRenderScale(FramePacing& pacing, double levelScale) {
  if (pacing.levelScale > 0 && levelScale != pacing.levelScale) {
    pacing.scale = levelScale < pacing.levelScale ? std::min(pacing.scale, pacing.drawnShare)
                                                  : std::max(pacing.scale, pacing.drawnShare);
  }
  pacing.levelScale = levelScale;
  pacing.drawnShare = pacing.scale;
  return levelScale * pacing.scale;
}

bool recordFrameTime(FramePacing& pacing, std::uint32_t drawnSplats, double seconds) {
  // Fewer splats than the least cap explain nothing of a frame's time (a first frame's one-off
  // costs, such as the driver compiling its programs).
  if (drawnSplats < kFramePacingMinimumSplats || !(seconds > 0)) return false;
  const FramePacing before = pacing;
  // The share's frame as if drawn at the highest level's scale: time follows pixels where even the
  // fewest splats are slow.
  const double toHighest =
      pacing.levelScale > 0 ? (kHighestRenderScale / pacing.levelScale) * (kHighestRenderScale / pacing.levelScale) : 1.0;
  const double highestSeconds = seconds * std::max(toHighest, 1.0);
  // Everything the frame cost is counted against its splats, the fixed part too: the cap errs
  // on the short side.
  const double affordable = static_cast<double>(drawnSplats) * kFrameTargetSeconds / seconds;
  const double minimum = kFramePacingMinimumSplats;
  const double limit = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const double highestAffordable = static_cast<double>(drawnSplats) * kFrameTargetSeconds / highestSeconds;
  if (highestSeconds > kFrameTargetSeconds && highestAffordable < minimum) {
    // The fewest splats would still be slow: fewer pixels, a frame's time following their count.
    pacing.scale = std::max(kFramePacingMinimumScale, pacing.scale * std::sqrt(highestAffordable / minimum));
  } else if (highestSeconds <= kFrameTargetSeconds && pacing.scale < 1) {
    pacing.scale = std::min(1.0, pacing.scale * std::sqrt(std::min(2.0, kFrameTargetSeconds / highestSeconds)));
  }
  if (seconds > kFrameTargetSeconds) {
    pacing.cap = std::min(pacing.cap, static_cast<std::uint32_t>(std::clamp(affordable, minimum, limit)));
  } else if (before.scale >= 1 && drawnSplats >= pacing.cap / 2) {
    // Only a cap the frame came near says anything about a larger one; the share comes back first.
    const double doubled = 2.0 * static_cast<double>(pacing.cap);
    pacing.cap = static_cast<std::uint32_t>(
        std::clamp(std::min(doubled, affordable), static_cast<double>(pacing.cap), limit));
  }
  // A frame that moves them by a step catches up; frames closing in on where they settle (by ever
  // smaller steps, as a frame's fixed cost or its pixels make them) have settled.
  pacing.rising = pacing.cap > before.cap + before.cap / kFramePacingSettledStep ||
                  pacing.scale > before.scale * (1.0 + 1.0 / kFramePacingSettledStep);
  return pacing.cap != before.cap || pacing.scale != before.scale;
}

}  // namespace nimbrel
