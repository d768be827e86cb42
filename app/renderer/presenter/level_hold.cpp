/*
 * Judges drawn frames against their level and turns the verdicts into a steady flag. LevelHold
 * carries the state: restartLevelHold seeds it, noteFrameCap widens the current window of caps,
 * takeOrderCaps closes that window when an order arrives, and recordLevelFrame counts contrary
 * verdicts from drawnBelowLevel.
 */
#include "app/renderer/presenter/level_hold.h"

#include <algorithm>

#include "app/renderer/presenter/frame_pacing.h"

namespace nimbrel {
namespace {

// For a cap of 10,000 the bound is 7,500. Subtracting a quarter cannot overflow, even at
// UINT32_MAX.
bool nearCap(std::uint32_t ordered, std::uint32_t cap) { return ordered >= cap - cap / 4; }

}  // namespace

void CapRange::add(std::uint32_t cap) {
  least = std::min(least, cap);
  most = std::max(most, cap);
}

std::optional<bool> drawnBelowLevel(const LevelFrame& frame) {
  if (frame.share < 1 || frame.drawn < frame.ordered) return true;
  if (!frame.levelSplats || frame.orderCaps.least >= *frame.levelSplats) return false;
  if (!nearCap(frame.ordered, frame.orderCaps.least)) return false;
  const bool catchingUp = frame.cap > frame.orderCaps.most + frame.orderCaps.most / kFramePacingSettledStep;
  if (!catchingUp && frame.orderCaps.most < *frame.levelSplats && nearCap(frame.ordered, frame.orderCaps.most)) {
    return true;
  }
  return std::nullopt;
}

void restartLevelHold(LevelHold& hold, std::uint32_t cap) {
  hold = LevelHold{};
  hold.lastOrder.add(cap);
  hold.sinceOrder.add(cap);
}

void noteFrameCap(LevelHold& hold, std::uint32_t cap) { hold.sinceOrder.add(cap); }

CapRange takeOrderCaps(LevelHold& hold, std::uint32_t cap) {
  CapRange caps = hold.lastOrder;
  caps.add(hold.sinceOrder.least);
  caps.add(hold.sinceOrder.most);
  caps.add(cap);
  // The window just closed becomes the older one, and the current cap joins both windows.
  hold.lastOrder = hold.sinceOrder;
  hold.lastOrder.add(cap);
  hold.sinceOrder = CapRange{};
  hold.sinceOrder.add(cap);
  return caps;
}

bool recordLevelFrame(LevelHold& hold, const LevelFrame& frame, bool pacingRose) {
  if (pacingRose) return false;
  const std::optional<bool> below = drawnBelowLevel(frame);
  // An open verdict, like a rising frame, leaves the count untouched, so it neither extends a run
  // nor breaks it.
  if (!below) return false;
  if (*below == hold.held) {
    hold.against = 0;
    return false;
  }
  if (++hold.against < kLevelHoldFrames) return false;
  hold.held = *below;
  hold.against = 0;
  return true;
}

}  // namespace nimbrel
