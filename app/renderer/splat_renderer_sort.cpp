// SplatRenderer's sort scheduling: the three request entries, the LOD job on the sort queue, and
// the completions and endings that publish an order and replay the newest pending request.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "app/renderer/lod_traversal.h"
#include "app/renderer/rad_paging.h"
#include "app/renderer/splat_renderer.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

constexpr int kDepthIndexBufferCount = 3;

float clampedScale(float scale) { return std::isfinite(scale) ? std::clamp(scale, 0.1f, 10.0f) : 1.0f; }

}  // namespace

SortGates SplatRenderer::gatesLocked() const {
  SortGates g;
  g.forceNextSort = forceNextSort_;
  g.forceNextTraverse = forceNextTraverse;
  g.lastSortTime = lastSortTime;
  g.lastTraverseTime = lastTraverseTime;
  g.lastSortEyePosition = lastSortEyePosition;
  g.lastTraverseEyePosition = lastTraverseEyePosition;
  g.lastCameraYaw = lastCameraYaw;
  g.lastCameraPitch = lastCameraPitch;
  g.lastCameraRoll = lastCameraRoll;
  g.lastTraverseCameraYaw = lastTraverseCameraYaw;
  g.lastTraverseCameraPitch = lastTraverseCameraPitch;
  g.lastTraverseCameraRoll = lastTraverseCameraRoll;
  g.sortInterval = settings_.sortInterval;
  return g;
}

void SplatRenderer::storeGatesLocked(const SortGates& g) {
  forceNextSort_ = g.forceNextSort;
  forceNextTraverse = g.forceNextTraverse;
  lastSortTime = g.lastSortTime;
  lastTraverseTime = g.lastTraverseTime;
  lastSortEyePosition = g.lastSortEyePosition;
  lastTraverseEyePosition = g.lastTraverseEyePosition;
  lastCameraYaw = g.lastCameraYaw;
  lastCameraPitch = g.lastCameraPitch;
  lastCameraRoll = g.lastCameraRoll;
  lastTraverseCameraYaw = g.lastTraverseCameraYaw;
  lastTraverseCameraPitch = g.lastTraverseCameraPitch;
  lastTraverseCameraRoll = g.lastTraverseCameraRoll;
}

SortGateInputs SplatRenderer::gateInputs() const {
  SortGateInputs in;
  in.isShuttingDown = isShuttingDown_;
  in.splatCount = splatCount;
  in.isInitialAnimationComplete = isInitialAnimationComplete_;
  in.cameraYaw = camera_.cameraYaw;
  in.cameraPitch = camera_.cameraPitch;
  in.cameraRoll = camera_.cameraRoll;
  in.hasPagedState = radPagedState != nullptr;
  return in;
}

Vec3 SplatRenderer::predictLodEye(Vec3 eye, double now) {
  lodPredictor.enabled = settings_.lodPredictiveTraversalEnabled;
  lodPredictor.lookaheadSeconds = settings_.lodPredictiveLookaheadSeconds;
  lodPredictor.maxOffset = settings_.lodPredictiveMaxOffset;
  lodPredictor.velocitySmoothing = settings_.lodPredictiveVelocitySmoothing;
  return predictedLodEye(lodPredictor, eye, now);
}

std::optional<int> SplatRenderer::beginPlainSort(const Uniforms& uniforms, Vec3 eye, double now,
                                                 std::optional<std::int64_t> uniformOffset, bool force) {
  // A load replaces the buffers a job writes; the frame does not ask while one runs.
  if (isShuttingDown_ || isLoading) return std::nullopt;
  const std::lock_guard lock(sortStateLock);
  if (isShuttingDown_) return std::nullopt;
  if (sortState.isActive) {
    rememberSortRequest(sortRequests, {uniforms, eye, now, uniformOffset});
    hasPendingSortReplay = true;
    return std::nullopt;
  }
  if (!force) {
    SortGates g = gatesLocked();
    const bool due = shouldSort(g, gateInputs(), eye, now);
    storeGatesLocked(g);
    if (!due) return std::nullopt;
  }
  sortState.isActive = true;
  if (!sort->depthIndexBuffers) {
    sortState.isActive = false;
    return std::nullopt;
  }
  return (sortState.readBufferIndex + 1) % kDepthIndexBufferCount;
}

SplatRenderer::SortJob SplatRenderer::plainSortJob(int writeIndex, const Uniforms& uniforms, Vec3 eye, double now) {
  SortJob job;
  job.writeIndex = writeIndex;
  job.eye = eye;
  job.uniforms = makeSortUniforms(uniforms, camera_, predictLodEye(eye, now));
  job.count = static_cast<std::uint32_t>(std::min<std::int64_t>(splatCount, UINT32_MAX));
  job.uniforms.splatCount = job.count;
  job.generation = sceneGeneration;
  job.scene = sceneSnapshot();
  job.readBack = settings_.readsBackForView;
  return job;
}

void SplatRenderer::requestRadixSort(const Uniforms& uniforms, Vec3 eye, double now,
                                     std::optional<std::int64_t> uniformOffset, bool force) {
  const std::optional<int> w = beginPlainSort(uniforms, eye, now, uniformOffset, force);
  if (!w) return;
  if (!sortQueue || !splatBuf || !sort->visibleCountBuf || !lod.genKeysRadixKernel || !lod.radix) {
    markSortInactive();
    return;
  }
  const SortJob job = plainSortJob(*w, uniforms, eye, now);
  if (!sort->radixHistBuf || !sort->radixOffsetBuf) {
    out() << "❌ Radix buffers (non-octree) not initialized! Check finishSetup." << std::endl;
    markSortInactive();
    return;
  }
  sortDispatchQueue_->submit([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->encodeRadixSort(job);
  }, nullptr);
}

void SplatRenderer::requestGpuKeySort(const Uniforms& uniforms, Vec3 eye, double now,
                                   std::optional<std::int64_t> uniformOffset, bool force) {
  const std::optional<int> w = beginPlainSort(uniforms, eye, now, uniformOffset, force);
  if (!w) return;
  {
    const std::lock_guard lock(sortStateLock);
    sortState.writeBufferIndex = *w;
  }
  if (!sortQueue || !sort->keysBuf || !sort->sortedKeysBuf || !generateKeysPipelineKey64 || !fillPipeline ||
      !keySorter || !splatBuf || !sort->visibleCountBuf) {
    markSortInactive();
    return;
  }
  const SortJob job = plainSortJob(*w, uniforms, eye, now);
  sortDispatchQueue_->submit([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->encodeGpuKeySortPass1(job);
  }, nullptr);
}

void SplatRenderer::requestSort(const Uniforms& uniforms, Vec3 eye, double now,
                                std::optional<std::int64_t> uniformOffset, bool force) {
  if (!settings_.enableLodRenderingPath || !hasLodTree) {
    requestRadixSort(uniforms, eye, now, uniformOffset, force);
    return;
  }
  if (isShuttingDown_ || isLoading) return;
  const StartupGate gate = startupGate(isInitialAnimationComplete_, uniforms.animationProgress,
                                       startupAnimationLodSortCount, false, settings_.useAggressiveRadPagedPolicy);
  if (!gate.proceed) return;

  LodJob job;
  {
    const std::lock_guard lock(sortStateLock);
    if (isShuttingDown_) return;
    if (sortState.isActive) {
      rememberSortRequest(sortRequests, {uniforms, eye, now, uniformOffset});
      hasPendingSortReplay = true;
      return;
    }
    // A cut the sort queue stored for this scene (it starts afresh at a new scene's first job).
    const bool hasSelection = lodSelectedIndicesGeneration == sceneGeneration && lodSelectedIndicesBuf &&
                              visibleCountForDraw >= 1 && lodSelectedIndicesBuf->size() >= 4;
    SortGates g = gatesLocked();
    const LodJobKind kind = decideLodJob(g, gateInputs(), eye, now, force, gate.sortHold, hasSelection);
    storeGatesLocked(g);
    if (kind == LodJobKind::none) return;
    job.sort = kind != LodJobKind::cutOnly;
    job.cut = kind != LodJobKind::resort;
    job.resort = kind == LodJobKind::resort;
    sortState.isActive = true;
    if (!sort->depthIndexBuffers) {
      sortState.isActive = false;
      return;
    }
    job.writeIndex = (sortState.readBufferIndex + 1) % kDepthIndexBufferCount;
    job.visibleCount = std::max<std::int64_t>(visibleCountForDraw, 0);
  }
  if (!sortQueue || !splatBuf || !(lod.genKeysLodSelectedKernel || lod.genKeysRadixKernel) || !lod.radix ||
      !sort->radixHistBuf || !sort->radixOffsetBuf) {
    markSortInactive();
    return;
  }
  job.budget = lodSortBudget(settings_.maxSplatBudget, splatCount, isInitialAnimationComplete_, uniforms.animationProgress);
  if (job.budget == 0) {
    clearVisibleCountForDraw();
    markSortInactive();
    return;
  }
  job.pixelScale = lodPixelScale(uniforms);
  Vec3 cutEye = (1.0f / clampedScale(camera_.sceneScale)) * predictLodEye(eye, now);
  // Half a turn about x: the tree lives in the file's coordinates.
  if (camera_.isOpenCV) cutEye = {cutEye.x, -cutEye.y, -cutEye.z};
  job.cutEye = cutEye;
  job.lodQualityMultiplier = settings_.lodQualityMultiplier;
  job.uniforms = uniforms;
  job.eye = eye;
  job.now = now;
  job.uniformOffset = uniformOffset;
  job.generation = sceneGeneration;
  job.splatCount = splatCount;
  job.nodes = lodNodesHost;
  job.nodesPtr = lodCompactNodesPtr;
  job.gpuCut = gpuLodCutSettings();
  job.paged = radPagedState;
  job.scene = sceneSnapshot();
  job.readBack = settings_.readsBackForView;
  sortDispatchQueue_->submit([weak = weak_from_this(), job = std::move(job)] {
    if (const auto self = weak.lock()) self->traverseLodGpu(job);
  }, nullptr);
}

void SplatRenderer::adoptSortScene(std::uint64_t generation) {
  if (sortSceneGeneration_ == generation) return;
  sortSceneGeneration_ = generation;
  lodGpuLastAcceptedSelectedCount = 0;
  const std::lock_guard lock(sortStateLock);
  lodSelectedIndicesBuf.reset();
}

void SplatRenderer::traverseLodGpu(const LodJob& job) {
  if (isShuttingDown_) {
    markSortInactive();
    return;
  }
  adoptSortScene(job.generation);
  const auto endWithoutOrder = [this, &job](bool clearVisibleCount, bool changed) {
    processPendingRADChunks(*job.scene);
    env_.postToMainQueue([weak = weak_from_this(), generation = job.generation, clearVisibleCount, changed] {
      const auto self = weak.lock();
      if (self && self->sceneGeneration == generation) self->finishLodJob(clearVisibleCount, changed);
    });
  };
  if (!job.cut) {
    const std::int64_t available = lodSelectedIndicesBuf ? static_cast<std::int64_t>(lodSelectedIndicesBuf->size() / 4) : 0;
    const std::int64_t count = std::min({available, static_cast<std::int64_t>(job.budget), job.visibleCount});
    if (!lodSelectedIndicesBuf || count <= 0) {
      endWithoutOrder(true, false);
      return;
    }
    encodeLodSort(job, *lodSelectedIndicesBuf, static_cast<std::uint32_t>(count));
    return;
  }

  // A paged scene is cut on the CPU, which knows its page table. Otherwise the GPU cut when it is
  // made and trusted; any failure or doubt makes the CPU cut instead.
  std::optional<std::vector<std::uint32_t>> gpuSelection;
  if (!job.paged) gpuSelection = cutLodGpu(job);
  const bool fromGpu = gpuSelection.has_value();
  std::vector<std::uint32_t> selection =
      fromGpu    ? std::move(*gpuSelection)
      : job.paged ? cutPagedScene(job)
                  : traverseLodCpu(job.nodesPtr, job.splatCount, job.budget, job.cutEye, job.lodQualityMultiplier,
                                   job.pixelScale);
  // The GPU selects in no fixed order: cuts compare as sets.
  const std::uint64_t fingerprint = lodCutFingerprint(selection);
  const bool changed = lastCutGeneration_ != job.generation || fingerprint != lastCutFingerprint_;
  bool stored = fromGpu;
  if (!fromGpu && !selection.empty()) {
    const std::size_t bytes = selection.size() * 4;
    try {
      if (!lodSelectedIndicesBuf || lodSelectedIndicesBuf->size() < bytes) {
        compute::Buffer grown = makeReadyBuffer(sortQueue->context(), bytes);
        const std::lock_guard lock(sortStateLock);
        lodSelectedIndicesBuf = std::move(grown);
      }
      sortQueue->write(*lodSelectedIndicesBuf, selection.data(), bytes);
      stored = true;
    } catch (const compute::ComputeError&) {
      stored = false;
    }
  }
  if (stored) {
    const std::lock_guard lock(sortStateLock);
    lodSelectedIndicesGeneration = job.generation;
  }
  const auto count = static_cast<std::uint32_t>(selection.size());
  lastCutFingerprint_ = fingerprint;
  lastCutGeneration_ = job.generation;
  if (!job.sort) {
    endWithoutOrder(false, changed);
    return;
  }
  if (count == 0 || !stored) {
    endWithoutOrder(true, false);
    return;
  }
  encodeLodSort(job, *lodSelectedIndicesBuf, count);
}

void SplatRenderer::encodeLodSort(const LodJob& job, const compute::Buffer& selection, std::uint32_t count) {
  lodGpuLastAcceptedSelectedCount = count;
  const SceneSnapshot& scene = *job.scene;
  if (!scene.splats || !scene.sort || !scene.sort->depthIndexBuffers || !scene.sort->radixHistBuf ||
      !scene.sort->radixOffsetBuf) {
    markSortInactive();
    return;
  }
  auto& buffers = *scene.sort->depthIndexBuffers;
  compute::Buffer& write = buffers[static_cast<std::size_t>(job.writeIndex)];
  compute::Buffer& scratch = buffers[static_cast<std::size_t>((job.writeIndex + 1) % kDepthIndexBufferCount)];
  try {
    if (lod.genKeysLodSelectedKernel) {
      PassEncoder(*sortQueue, *lod.genKeysLodSelectedKernel, "LOD Gen Keys", env_.recorder)
          .buffer(0, *scene.splats)
          .buffer(1, write)
          .value(2, job.uniforms)
          .buffer(3, selection)
          .value(4, count)
          .dispatch(count, cappedGroup(*lod.genKeysLodSelectedKernel, count));
    } else {
      Uniforms uniforms = job.uniforms;
      uniforms.splatCount = count;
      PassEncoder(*sortQueue, *lod.genKeysRadixKernel, "LOD Gen Keys", env_.recorder)
          .buffer(0, *scene.splats)
          .buffer(1, write)
          .value(2, uniforms)
          .dispatch(count, cappedGroup(*lod.genKeysRadixKernel, count));
    }
    encodeRadixPasses(*sortQueue, *lod.radix, {&write, &scratch, &*scene.sort->radixHistBuf, &*scene.sort->radixOffsetBuf}, count,
                      env_.recorder);
    // The completion's first step, installing streamed pages, decodes chunks: it runs on the sort
    // queue, not on the completion thread, which must stay free to hand over other completions.
    sortQueue->onCompletion([weak = weak_from_this(), sorts = std::weak_ptr(sortDispatchQueue_), job, count,
                             post = env_.postToMainQueue](bool) {
      // No owner of the renderer is taken here, so the renderer never ends on the completion thread.
      const auto queue = sorts.lock();
      if (!queue) return;
      queue->submit(
          [weak, job, count, post] {
            auto owner = weak.lock();
            if (!owner) return;
            owner->processPendingRADChunks(*job.scene);
            // The order about to be published draws this cut: its pages are now the drawn ones.
            if (job.paged) noteCutSorted(*job.paged);
            auto records = job.readBack ? owner->readOrderBack(*job.scene, job.writeIndex, count) : nullptr;
            post([owner = std::move(owner), job, count, records = std::move(records)]() mutable {
              if (owner->sceneGeneration == job.generation) owner->completeLodSort(job, count, std::move(records));
            });
          },
          nullptr);
    });
  } catch (const compute::ComputeError&) {
    markSortInactive();
  }
}

// Steps shared by the three completions: publish, remember the eye and angles. False when the
// renderer shuts down (the pending request is dropped then).
bool SplatRenderer::publishOrder(int writeIndex, Vec3 eye, std::uint64_t generation,
                                 std::optional<std::int64_t> count,
                                 std::shared_ptr<const std::vector<DepthIndex>> records) {
  const std::lock_guard lock(sortStateLock);
  if (isShuttingDown_ || generation != sceneGeneration) {
    sortState.isActive = false;
    sortRequests.pendingSortRequest.reset();
    sortRequests.hasPendingSortReplay = false;
    hasPendingSortReplay = false;
    return false;
  }
  sortState.readBufferIndex = writeIndex;
  sortState.isActive = false;
  if (count) visibleCountForDraw = *count;
  lastSortEyePosition = eye;
  lastCameraYaw = camera_.cameraYaw;
  lastCameraPitch = camera_.cameraPitch;
  lastCameraRoll = camera_.cameraRoll;
  // A copy read for a drawn count that did not change here still matches it only when as long.
  if (records && static_cast<std::int64_t>(records->size()) != visibleCountForDraw) records.reset();
  republishOrderLocked(std::move(records));
  return true;
}

std::shared_ptr<const std::vector<DepthIndex>> SplatRenderer::readOrderBack(const SceneSnapshot& scene,
                                                                            int writeIndex, std::int64_t count) {
  if (!sortQueue || !scene.sort || !scene.sort->depthIndexBuffers || count < 1) return nullptr;
  const compute::Buffer& buffer = (*scene.sort->depthIndexBuffers)[static_cast<std::size_t>(writeIndex)];
  if (buffer.size() / sizeof(DepthIndex) < static_cast<std::size_t>(count)) return nullptr;
  auto records = std::make_shared<std::vector<DepthIndex>>(static_cast<std::size_t>(count));
  try {
    sortQueue->read(buffer, records->data(), records->size() * sizeof(DepthIndex));
  } catch (const compute::ComputeError&) {
    return nullptr;
  }
  return records;
}

void SplatRenderer::republishOrderLocked(std::shared_ptr<const std::vector<DepthIndex>> records) {
  auto order = std::make_shared<PublishedOrder>();
  order->generation = sceneGeneration;
  order->buffers = sort;
  order->bufferIndex = sortState.readBufferIndex;
  order->count = visibleCountForDraw;
  order->eye = lastSortEyePosition;
  order->records = std::move(records);
  publishedOrder_ = std::move(order);
}

std::optional<PendingSortRequest> SplatRenderer::takePendingSortRequest() {
  const std::lock_guard lock(sortStateLock);
  std::optional<PendingSortRequest> request = nimbrel::takePendingSortRequest(sortRequests);
  hasPendingSortReplay = false;
  if (request && !request->uniformOffset) {
    ++sortRequests.sortPendingDroppedCount;
    return std::nullopt;
  }
  return request;
}

void SplatRenderer::completeRadixSort(int writeIndex, Vec3 eye, std::uint32_t count,
                                      std::shared_ptr<const std::vector<DepthIndex>> records) {
  if (!publishOrder(writeIndex, eye, sceneGeneration, count, std::move(records))) return;
  if (callbacks_.onOrderPublished) callbacks_.onOrderPublished();
  if (const auto p = takePendingSortRequest()) requestRadixSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

void SplatRenderer::completeGpuKeySort(int writeIndex, Vec3 eye, std::optional<std::uint32_t> visibleCount,
                                    std::shared_ptr<const std::vector<DepthIndex>> records) {
  std::optional<std::int64_t> count;
  if (visibleCount) count = std::min<std::int64_t>(splatCount, *visibleCount);
  if (!publishOrder(writeIndex, eye, sceneGeneration, count, std::move(records))) return;
  if (callbacks_.onOrderPublished) callbacks_.onOrderPublished();
  if (const auto p = takePendingSortRequest()) requestGpuKeySort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

void SplatRenderer::completeLodSort(const LodJob& job, std::uint32_t count,
                                    std::shared_ptr<const std::vector<DepthIndex>> records) {
  if (!publishOrder(job.writeIndex, job.eye, job.generation, count, std::move(records))) return;
  if (!isInitialAnimationComplete_) startupAnimationLodSortCount = std::min(startupAnimationLodSortCount + 1, 2);
  if (callbacks_.onOrderPublished) callbacks_.onOrderPublished();
  if (const auto p = takePendingSortRequest()) {
    requestSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
  } else if (job.resort) {
    // The re-sort drew the previous cut: a follow-up cut refreshes it for where the camera is.
    {
      const std::lock_guard lock(sortStateLock);
      forceNextTraverse = true;
    }
    const double current = env_.mediaTime ? env_.mediaTime() : job.now;
    requestSort(job.uniforms, job.eye, std::max(current, job.now), job.uniformOffset, false);
  }
}

void SplatRenderer::clearVisibleCountForDraw() {
  const std::lock_guard lock(sortStateLock);
  visibleCountForDraw = 0;
  republishOrderLocked();
}

void SplatRenderer::finishLodJob(bool clearVisibleCount, bool cutChangedSelection) {
  std::optional<PendingSortRequest> p;
  {
    const std::lock_guard lock(sortStateLock);
    sortState.isActive = false;
    SortGates g = gatesLocked();
    noteLodJobEnded(g, true, cutChangedSelection);
    storeGatesLocked(g);
  }
  p = takePendingSortRequest();
  if (clearVisibleCount) clearVisibleCountForDraw();
  if (p) requestSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

}  // namespace nimbrel
