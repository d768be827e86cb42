/*
 * Decides when a frame's request starts a sort or a LOD cut, and of which kind. decideLodJob asks
 * the sort gate and then the cut gate, both of which compare the camera and clock with stamps kept
 * in SortGates, and records where a cut was made. A request slot holds the newest waiting request,
 * and noteLodJobEnded raises a flag that the next sort check consumes. The functions take no lock
 * themselves, so callers must guard the shared records.
 */
#include "app/renderer/sort/sort_scheduling.h"

#include <algorithm>
#include <cmath>

#include "app/renderer/camera.h"

namespace nimbrel {

namespace {

float squaredDistance(Vec3 a, Vec3 b) {
  const Vec3 d = a - b;
  return dot(d, d);
}

}  // namespace

// Stamps only the time; the eye and angles of the last sort must be stored by the caller, or
// motion is measured from an old pose.
bool shouldSort(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now) {
  if (in.isShuttingDown) return false;
  if (gates.forceNextSort) {
    gates.forceNextSort = false;
    gates.lastSortTime = now;
    return true;
  }
  if (in.splatCount < 1) return false;
  if (in.isInitialAnimationComplete) {
    const float d2 = squaredDistance(eye, gates.lastSortEyePosition);
    const float c = dot(viewDirection(in.cameraYaw, in.cameraPitch),
                        viewDirection(gates.lastCameraYaw, gates.lastCameraPitch));
    // For unit directions 0.95 is a turn of about 18 degrees. Squared distances are compared, so a
    // move of 0.3 gives 0.09 against 0.16 and does not count.
    if (c >= 0.95f && d2 <= 0.4f * 0.4f) return false;
  }
  if (now - gates.lastSortTime < in.sortInterval) return false;
  gates.lastSortTime = now;
  return true;
}

// Leaves lastTraverseTime alone, since decideLodJob stamps it once the kind of job is known.
bool shouldTraverse(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now) {
  if (in.isShuttingDown || in.splatCount < 1) return false;
  if (gates.forceNextTraverse) {
    gates.forceNextTraverse = false;
    return true;
  }
  const double since = now - gates.lastTraverseTime;
  if (!in.isInitialAnimationComplete) return since >= 0.04;
  const bool moved = squaredDistance(eye, gates.lastTraverseEyePosition) > 0.1f * 0.1f;
  const bool turned = dot(viewDirection(in.cameraYaw, in.cameraPitch),
                          viewDirection(gates.lastTraverseCameraYaw, gates.lastTraverseCameraPitch)) < 0.98f;
  if (moved || turned) return since >= 0.04;
  return in.hasPagedState && since >= 0.1;
}

Vec3 predictedLodEye(LodPredictor& p, Vec3 eye, double now) {
  if (!p.enabled) return eye;
  if (p.lastSampleTime == 0) {
    p.lastSample = eye;
    p.lastSampleTime = now;
    p.velocity = {};
    return eye;
  }
  // The lower bound keeps two calls at the same time from dividing by zero; the upper one treats a
  // long pause as 0.1 s.
  const float dt = std::clamp(static_cast<float>(now - p.lastSampleTime), 1.0f / 240.0f, 0.1f);
  const float s = std::clamp(p.velocitySmoothing, 0.0f, 1.0f);
  const Vec3 raw = (1.0f / dt) * (eye - p.lastSample);
  p.velocity = p.velocity + s * (raw - p.velocity);
  p.lastSample = eye;
  p.lastSampleTime = now;
  Vec3 offset = std::max(p.lookaheadSeconds, 0.0f) * p.velocity;
  const float len = length(offset);
  if (len > p.maxOffset && len > 0) offset = (p.maxOffset / len) * offset;
  return eye + offset;
}

void rememberSortRequest(SortRequestSlot& slot, PendingSortRequest request) {
  if (slot.pendingSortRequest) ++slot.sortPendingOverwriteCount;
  slot.pendingSortRequest = std::move(request);
  slot.hasPendingSortReplay = true;
}

std::optional<PendingSortRequest> takePendingSortRequest(SortRequestSlot& slot) {
  const bool flagged = slot.hasPendingSortReplay;
  std::optional<PendingSortRequest> request = std::move(slot.pendingSortRequest);
  // A moved-from optional still holds a value, so it must be reset or the next request would count
  // as an overwrite.
  slot.pendingSortRequest.reset();
  slot.hasPendingSortReplay = false;
  if (!flagged) return std::nullopt;
  if (request) {
    ++slot.sortReplayCount;
  } else {
    ++slot.sortPendingDroppedCount;
  }
  return request;
}

StartupGate startupGate(bool isInitialAnimationComplete, float animationProgress,
                        int startupAnimationLodSortCount, bool hasPagedState,
                        bool useAggressiveRadPagedPolicy) {
  if (isInitialAnimationComplete) return {true, false};
  // At 3% progress one finished sort is allowed, from 5% on a second; beyond that a request goes
  // on only with paged state or the aggressive policy, and just to cut.
  const int limit = animationProgress >= 0.05f ? 2 : 1;
  if (startupAnimationLodSortCount < limit) return {true, false};
  if (hasPagedState || useAggressiveRadPagedPolicy) return {true, true};
  return {false, false};
}

LodJobKind decideLodJob(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now, bool force,
                        bool sortHold, bool hasSelection) {
  LodJobKind kind;
  if (force) {
    gates.lastSortTime = now;
    kind = LodJobKind::sortAndCut;
  } else {
    // With sortHold set shouldSort is not called, so a forced sort flag and lastSortTime survive
    // the hold.
    const bool sortWanted = !sortHold && shouldSort(gates, in, eye, now);
    const bool cutWanted = shouldTraverse(gates, in, eye, now);
    if (sortWanted && in.isInitialAnimationComplete && hasSelection) {
      kind = LodJobKind::resort;
    } else if (sortWanted) {
      kind = LodJobKind::sortAndCut;
    } else if (cutWanted) {
      kind = LodJobKind::cutOnly;
    } else {
      return LodJobKind::none;
    }
  }
  // A re-sort keeps the old cut, so the next traverse check still measures motion from where that
  // cut was made.
  if (kind != LodJobKind::resort) {
    gates.lastTraverseTime = now;
    gates.lastTraverseEyePosition = eye;
    gates.lastTraverseCameraYaw = in.cameraYaw;
    gates.lastTraverseCameraPitch = in.cameraPitch;
    gates.lastTraverseCameraRoll = in.cameraRoll;
  }
  return kind;
}

std::uint32_t lodSortBudget(std::uint32_t maxSplatBudget, std::int64_t splatCount,
                            bool isInitialAnimationComplete, float animationProgress) {
  std::uint32_t budget = maxSplatBudget;
  // A count above 32 bits cannot lower the budget, and skipping it keeps the cast from wrapping.
  if (splatCount >= 0 && splatCount <= static_cast<std::int64_t>(UINT32_MAX)) {
    budget = std::min(budget, static_cast<std::uint32_t>(splatCount));
  }
  if (!isInitialAnimationComplete && animationProgress < 0.05f) budget = std::min(budget, 400'000u);
  return budget;
}

float lodPixelScale(const Uniforms& uniforms) {
  const float focal = std::max(std::fabs(uniforms.projectionMatrix[5]), 1e-6f);
  return (2.0f / focal) / std::max(static_cast<float>(uniforms.screenSize[1]), 1.0f);
}

void noteLodJobEnded(SortGates& gates, bool wasCutOnly, bool selectionChanged) {
  if (wasCutOnly && selectionChanged) gates.forceNextSort = true;
}

}  // namespace nimbrel
