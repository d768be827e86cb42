// When a frame's request for a new draw order starts a job: the motion gates, the eye predicted a
// little ahead, the one request kept while a job runs, the start-up gate and the LOD job's kind.
// Plain records and free functions; SplatRenderer's sort scheduler holds them under its lock.
#pragma once

#include <cstdint>
#include <optional>

#include "app/renderer/device/gpu_records.h"
#include "app/renderer/render_math.h"

namespace nimbrel {

// The fields the gates read and write: the renderer's one copy of them, held under its sort lock.
struct SortGates {
  bool forceNextSort = false;
  bool forceNextTraverse = false;
  double lastSortTime = 0;
  double lastTraverseTime = 0;
  Vec3 lastSortEyePosition;
  Vec3 lastTraverseEyePosition;
  float lastCameraYaw = 0, lastCameraPitch = 0, lastCameraRoll = 0;
  float lastTraverseCameraYaw = 0, lastTraverseCameraPitch = 0, lastTraverseCameraRoll = 0;
};

// What the gates need to know of the renderer at the moment of a request.
struct SortGateInputs {
  bool isShuttingDown = false;
  std::int64_t splatCount = 0;
  bool isInitialAnimationComplete = false;
  float cameraYaw = 0, cameraPitch = 0, cameraRoll = 0;
  bool hasPagedState = false;
  double sortInterval = 0.1;  // the viewer's setting
};

// A sort is due when forced, or (past the start-up animation) after a move of more than 0.4 or a
// turn, and at least sortInterval after the last one. Stamps lastSortTime when it says yes.
bool shouldSort(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now);

// A cut is due when forced (the flag is consumed), or 0.04 s after the last one while moving,
// turning or animating; a still camera re-cuts only paged scenes, every 0.1 s.
bool shouldTraverse(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now);

struct LodPredictor {
  bool enabled = true;
  float lookaheadSeconds = 1.0f / 18.0f;
  float maxOffset = 0.6f;
  float velocitySmoothing = 0.4f;
  Vec3 lastSample;
  double lastSampleTime = 0;  // 0: no sample yet
  Vec3 velocity;
};

// The eye lookaheadSeconds ahead along the smoothed velocity, at most maxOffset away.
Vec3 predictedLodEye(LodPredictor& predictor, Vec3 eye, double now);

struct PendingSortRequest {
  Uniforms uniforms;
  Vec3 eye;
  double requestTime = 0;
  std::optional<std::int64_t> uniformOffset;
};

// The newest request that arrived while a job was in flight, with its counters.
struct SortRequestSlot {
  std::optional<PendingSortRequest> pendingSortRequest;
  bool hasPendingSortReplay = false;
  std::uint64_t sortPendingOverwriteCount = 0;
  std::uint64_t sortReplayCount = 0;
  std::uint64_t sortPendingDroppedCount = 0;
};

void rememberSortRequest(SortRequestSlot& slot, PendingSortRequest request);
std::optional<PendingSortRequest> takePendingSortRequest(SortRequestSlot& slot);

// The start-up gate of the LOD path: whether a request may go on and, if so, whether it may only
// cut (sort-hold).
struct StartupGate {
  bool proceed = false;
  bool sortHold = false;
};
StartupGate startupGate(bool isInitialAnimationComplete, float animationProgress,
                        int startupAnimationLodSortCount, bool hasPagedState,
                        bool useAggressiveRadPagedPolicy);

enum class LodJobKind { none, sortAndCut, cutOnly, resort };

// Decides the LOD job of a request (lock held). When the job cuts, stamps the traverse fields
// with the request's own eye and the current camera angles.
LodJobKind decideLodJob(SortGates& gates, const SortGateInputs& in, Vec3 eye, double now, bool force,
                        bool sortHold, bool hasSelection);

// min(maxSplatBudget, splatCount), at most 400,000 while the start-up animation is below 5%.
std::uint32_t lodSortBudget(std::uint32_t maxSplatBudget, std::int64_t splatCount,
                            bool isInitialAnimationComplete, float animationProgress);

// The size at distance 1 that one screen pixel covers, from the frame's projection and height.
float lodPixelScale(const Uniforms& uniforms);

// A LOD job that ended without publishing an order. A cut-only job whose cut changed the
// selection forces the next sort, so a still camera gets the new cut drawn.
void noteLodJobEnded(SortGates& gates, bool wasCutOnly, bool selectionChanged);

}  // namespace nimbrel
