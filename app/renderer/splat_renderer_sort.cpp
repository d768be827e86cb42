// SplatRenderer's sort scheduling: the three request entries, the LOD job on the sort queue, and
// the completions and endings that publish an order and replay the newest pending request.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/paging/rad_paging.h"
#include "app/renderer/splat_renderer.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// One buffer holds the published order, the next takes the new sort's output and the third is the
// radix scratch. With fewer, encodeLodSort's write or scratch buffer would be the one being read.
constexpr int kDepthIndexBufferCount = 3;

// A NaN would pass through std::clamp unchanged, so non-finite scales become 1 first. The result
// lies in 0.1 to 10, which makes it a valid divisor: a scale of 0 divides by 0.1.
float clampedScale(float scale) { return std::isfinite(scale) ? std::clamp(scale, 0.1f, 10.0f) : 1.0f; }

}  // namespace

// Gathers plain values so that the gate functions need no access to the renderer. It reads
// scheduler_.radPagedState, so the caller must hold scheduler_.lock, as beginPlainSort and
// requestSort do.
SortGateInputs SplatRenderer::gateInputs() const {
  SortGateInputs in;
  in.isShuttingDown = lifecycle_.isShuttingDown;
  in.splatCount = main_.splatCount;
  in.isInitialAnimationComplete = main_.isInitialAnimationComplete;
  in.cameraYaw = main_.camera.cameraYaw;
  in.cameraPitch = main_.camera.cameraPitch;
  in.cameraRoll = main_.camera.cameraRoll;
  in.hasPagedState = scheduler_.radPagedState != nullptr;
  in.sortInterval = main_.settings.sortInterval;
  return in;
}

// The settings are copied into the predictor on every call, so a changed setting takes effect with
// the next prediction. The result only steers cuts and sort uniforms; jobs carry the real eye
// separately.
Vec3 SplatRenderer::predictLodEye(Vec3 eye, double now) {
  main_.lodPredictor.enabled = main_.settings.lodPredictiveTraversalEnabled;
  main_.lodPredictor.lookaheadSeconds = main_.settings.lodPredictiveLookaheadSeconds;
  main_.lodPredictor.maxOffset = main_.settings.lodPredictiveMaxOffset;
  main_.lodPredictor.velocitySmoothing = main_.settings.lodPredictiveVelocitySmoothing;
  return predictedLodEye(main_.lodPredictor, eye, now);
}

// Claims the single sort slot and returns the depth buffer to write. An empty result means nothing
// is claimed. A caller that gets an index must end the sort, by publishing or by markSortInactive,
// or later requests would only be remembered and never start.
std::optional<int> SplatRenderer::beginPlainSort(const Uniforms& uniforms, Vec3 eye, double now,
                                                 std::optional<std::int64_t> uniformOffset, bool force) {
  // A load replaces the buffers a job writes; the frame does not ask while one runs.
  if (lifecycle_.isShuttingDown || lifecycle_.isLoading) return std::nullopt;
  const thread_safety::MutexLock lock(scheduler_.lock);
  // Shutdown may have begun while this call waited for the lock, so the flag is tested again.
  if (lifecycle_.isShuttingDown) return std::nullopt;
  // One sort runs at a time. This test comes before the gates, so a request made during a sort is
  // kept even if shouldSort would have refused it, and its replay is forced.
  if (scheduler_.sortState.isActive) {
    rememberSortRequest(scheduler_.sortRequests, {uniforms, eye, now, uniformOffset});
    return std::nullopt;
  }
  if (!force && !shouldSort(scheduler_.sortGates, gateInputs(), eye, now)) return std::nullopt;
  scheduler_.sortState.isActive = true;
  if (!main_.sort->depthIndexBuffers) {
    scheduler_.sortState.isActive = false;
    return std::nullopt;
  }
  // The claim is already made, so no other sort can publish and move readBufferIndex before this
  // one ends. With readBufferIndex 2 the result wraps to (2 + 1) % 3 = 0.
  return (scheduler_.sortState.readBufferIndex + 1) % kDepthIndexBufferCount;
}

// Collects what the sort queue needs into one value, because main_ may describe another scene by
// the time the job runs. The uniforms use the predicted eye while job.eye keeps the real one,
// which is later published with the order.
SplatRenderer::SortJob SplatRenderer::plainSortJob(int writeIndex, const Uniforms& uniforms, Vec3 eye, double now) {
  SortJob job;
  job.writeIndex = writeIndex;
  job.eye = eye;
  job.uniforms = makeSortUniforms(uniforms, main_.camera, predictLodEye(eye, now));
  // The count is capped rather than wrapped: 4294967296 splats become 4294967295, where a bare
  // cast would give 0. The uniforms then get the same number, so the job and its kernels agree.
  job.count = static_cast<std::uint32_t>(std::min<std::int64_t>(main_.splatCount, UINT32_MAX));
  job.uniforms.splatCount = job.count;
  job.generation = main_.sceneGeneration;
  job.scene = sceneSnapshot();
  job.readBack = main_.settings.readsBackForView;
  return job;
}

// Claims the slot, checks the resources, then hands a self-contained job to the sort queue. Both
// exits after the claim call markSortInactive.
void SplatRenderer::requestRadixSort(const Uniforms& uniforms, Vec3 eye, double now,
                                     std::optional<std::int64_t> uniformOffset, bool force) {
  const std::optional<int> w = beginPlainSort(uniforms, eye, now, uniformOffset, force);
  if (!w) return;
  if (!sortQueue || !main_.splatBuf || !main_.sort->visibleCountBuf || !pipelines_.lod.genKeysRadixKernel || !pipelines_.lod.radix) {
    markSortInactive();
    return;
  }
  const SortJob job = plainSortJob(*w, uniforms, eye, now);
  if (!main_.sort->radixHistBuf || !main_.sort->radixOffsetBuf) {
    out() << "Radix buffers (non-octree) not initialized! Check finishSetup." << std::endl;
    markSortInactive();
    return;
  }
  // The weak pointer keeps a queued job from prolonging the renderer's life. If the renderer is
  // gone, the job does nothing.
  sortDispatchQueue_->submit([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->encodeRadixSort(job);
  }, nullptr);
}

void SplatRenderer::requestGpuKeySort(const Uniforms& uniforms, Vec3 eye, double now,
                                   std::optional<std::int64_t> uniformOffset, bool force) {
  const std::optional<int> w = beginPlainSort(uniforms, eye, now, uniformOffset, force);
  if (!w) return;
  {
    // beginPlainSort released the lock when it returned, so this shared field needs it taken
    // again.
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.sortState.writeBufferIndex = *w;
  }
  if (!sortQueue || !main_.sort->keysBuf || !main_.sort->sortedKeysBuf || !pipelines_.generateKeysPipelineKey64 || !pipelines_.fillPipeline ||
      !pipelines_.keySorter || !main_.splatBuf || !main_.sort->visibleCountBuf) {
    markSortInactive();
    return;
  }
  const SortJob job = plainSortJob(*w, uniforms, eye, now);
  sortDispatchQueue_->submit([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->encodeGpuKeySortPass1(job);
  }, nullptr);
}

// Without an LOD tree, or with the LOD path off, this is a plain radix sort. Otherwise it decides
// under the lock whether to cut, sort or do both, and fills the job from main_ after releasing it.
// The claim made in between keeps a second job from starting meanwhile.
void SplatRenderer::requestSort(const Uniforms& uniforms, Vec3 eye, double now,
                                std::optional<std::int64_t> uniformOffset, bool force) {
  if (!main_.settings.enableLodRenderingPath || !main_.hasLodTree) {
    requestRadixSort(uniforms, eye, now, uniformOffset, force);
    return;
  }
  if (lifecycle_.isShuttingDown || lifecycle_.isLoading) return;
  const StartupGate gate = startupGate(main_.isInitialAnimationComplete, uniforms.animationProgress,
                                       main_.startupAnimationLodSortCount, false, main_.settings.useAggressiveRadPagedPolicy);
  if (!gate.proceed) return;

  LodJob job;
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    if (lifecycle_.isShuttingDown) return;
    if (scheduler_.sortState.isActive) {
      rememberSortRequest(scheduler_.sortRequests, {uniforms, eye, now, uniformOffset});
      return;
    }
    // A cut the sort queue stored for this scene (it starts afresh at a new scene's first job).
    const bool hasSelection = scheduler_.lodSelectedIndicesGeneration == main_.sceneGeneration &&
                              scheduler_.visibleCountForDraw >= 1 && scheduler_.lodSelectedIndicesBytes >= 4;
    // A re-sort needs a stored cut, hence hasSelection: the cut must belong to this scene, the
    // drawn count must be at least 1, and the buffer must hold at least one 4-byte index.
    const LodJobKind kind = decideLodJob(scheduler_.sortGates, gateInputs(), eye, now, force, gate.sortHold, hasSelection);
    if (kind == LodJobKind::none) return;
    // cutOnly gives cut without sort, resort gives sort without cut, and any other kind gives
    // both. Since none has already returned, a job has at least one of the two to do.
    job.sort = kind != LodJobKind::cutOnly;
    job.cut = kind != LodJobKind::resort;
    job.resort = kind == LodJobKind::resort;
    scheduler_.sortState.isActive = true;
    if (!main_.sort->depthIndexBuffers) {
      scheduler_.sortState.isActive = false;
      return;
    }
    job.writeIndex = (scheduler_.sortState.readBufferIndex + 1) % kDepthIndexBufferCount;
    // Taken under the same lock as the decision. A negative count becomes 0, which makes a re-sort
    // end without an order in traverseLodGpu.
    job.visibleCount = std::max<std::int64_t>(scheduler_.visibleCountForDraw, 0);
  }
  // Either key kernel is enough, because encodeLodSort falls back to genKeysRadixKernel when the
  // selecting one is absent.
  if (!sortQueue || !main_.splatBuf || !(pipelines_.lod.genKeysLodSelectedKernel || pipelines_.lod.genKeysRadixKernel) || !pipelines_.lod.radix ||
      !main_.sort->radixHistBuf || !main_.sort->radixOffsetBuf) {
    markSortInactive();
    return;
  }
  // The smaller of the two caps applies: a budget of 3000000 with a frame cap of 1000000 passes
  // 1000000 on.
  job.budget = lodSortBudget(std::min(main_.settings.maxSplatBudget, main_.settings.frameSplatCap), main_.splatCount, main_.isInitialAnimationComplete, uniforms.animationProgress);
  // A zero budget publishes a count of 0 instead of leaving the old one. clearVisibleCountForDraw
  // takes scheduler_.lock itself, so this must stay outside the locked block above.
  if (job.budget == 0) {
    clearVisibleCountForDraw();
    markSortInactive();
    return;
  }
  job.pixelScale = lodPixelScale(uniforms);
  // Dividing by the scene scale takes the eye into the tree's units: at scale 2, an eye at x = 4
  // is cut from x = 2.
  Vec3 cutEye = (1.0f / clampedScale(main_.camera.sceneScale)) * predictLodEye(eye, now);
  // Half a turn about x: the tree lives in the file's coordinates.
  if (main_.camera.isOpenCV) cutEye = {cutEye.x, -cutEye.y, -cutEye.z};
  job.cutEye = cutEye;
  job.lodQualityMultiplier = main_.settings.lodQualityMultiplier;
  job.uniforms = uniforms;
  // This is the eye before prediction. publishOrder stores it for the gates, and the follow-up cut
  // of a re-sort predicts from it again, so a predicted eye here would be moved ahead twice.
  job.eye = eye;
  job.now = now;
  job.uniformOffset = uniformOffset;
  job.generation = main_.sceneGeneration;
  job.splatCount = main_.splatCount;
  job.nodes = main_.lodNodesHost;
  job.nodesPtr = main_.lodCompactNodesPtr;
  job.gpuCut = gpuLodCutSettings();
  job.scene = sceneSnapshot();
  // Taken from the snapshot, not from scheduler_, so the page table and the buffers belong to the
  // same scene.
  job.paged = job.scene->paged;
  job.readBack = main_.settings.readsBackForView;
  sortDispatchQueue_->submit([weak = weak_from_this(), job = std::move(job)] {
    if (const auto self = weak.lock()) self->traverseLodGpu(job);
  }, nullptr);
}

// Each LOD job calls this first; only the first job of a new generation does any work. The old
// selection indexes the replaced scene's splats, so it is dropped, and the zero byte count makes
// requestSort's hasSelection false until a new cut is stored.
void SplatRenderer::adoptSortScene(std::uint64_t generation) {
  if (sortQueueState_.adoptedGeneration == generation) return;
  sortQueueState_.adoptedGeneration = generation;
  sortQueueState_.lodGpuLastAcceptedSelectedCount = 0;
  const thread_safety::MutexLock lock(scheduler_.lock);
  sortQueueState_.lodSelectedIndicesBuf.reset();
  scheduler_.lodSelectedIndicesBytes = 0;
}

// Body of the LOD job on the sort queue. A re-sort reuses the stored indices; otherwise a new cut
// is made, compared with the last one and stored. It then either goes on to encodeLodSort or ends
// through endWithoutOrder.
void SplatRenderer::traverseLodGpu(const LodJob& job) {
  if (lifecycle_.isShuttingDown) {
    markSortInactive();
    return;
  }
  adoptSortScene(job.generation);
  // Ending for jobs that have no sorted order to publish. Streamed chunks are still loaded here,
  // on the sort queue, before finishLodJob releases the slot on the main queue.
  const auto endWithoutOrder = [this, &job](bool clearVisibleCount, bool changed) {
    processPendingRADChunks(*job.scene);
    env_.postToMainQueue([weak = weak_from_this(), generation = job.generation, clearVisibleCount, changed] {
      const auto self = weak.lock();
      if (self && self->main_.sceneGeneration == generation) self->finishLodJob(clearVisibleCount, changed);
    });
  };
  if (!job.cut) {
    const std::int64_t available = sortQueueState_.lodSelectedIndicesBuf ? static_cast<std::int64_t>(sortQueueState_.lodSelectedIndicesBuf->size() / 4) : 0;
    // The buffer only grows within a scene, so its size can exceed the last cut, and the drawn
    // count bounds the part in use. With 4000 bytes (1000 indices), a budget of 800 and 900 drawn,
    // 800 are sorted.
    const std::int64_t count = std::min({available, static_cast<std::int64_t>(job.budget), job.visibleCount});
    if (!sortQueueState_.lodSelectedIndicesBuf || count <= 0) {
      endWithoutOrder(true, false);
      return;
    }
    encodeLodSort(job, *sortQueueState_.lodSelectedIndicesBuf, static_cast<std::uint32_t>(count));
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
  // The first cut of a scene counts as changed even if its fingerprint happens to equal the
  // previous scene's.
  const bool changed = sortQueueState_.lastCutGeneration != job.generation || fingerprint != sortQueueState_.lastCutFingerprint;
  // A GPU cut is already in lodSelectedIndicesBuf, so only a CPU cut has to be uploaded. An empty
  // CPU cut stays unstored.
  bool stored = fromGpu;
  if (!fromGpu && !selection.empty()) {
    const std::size_t bytes = selection.size() * 4;
    try {
      // The larger buffer is made before the lock is taken, so a failed allocation leaves the old
      // buffer in place and the lock covers only the swap. Old contents need no copying, as the
      // write below replaces them.
      if (!sortQueueState_.lodSelectedIndicesBuf || sortQueueState_.lodSelectedIndicesBuf->size() < bytes) {
        compute::Buffer grown = makeReadyBuffer(sortQueue->context(), bytes);
        const thread_safety::MutexLock lock(scheduler_.lock);
        sortQueueState_.lodSelectedIndicesBuf = std::move(grown);
        scheduler_.lodSelectedIndicesBytes = sortQueueState_.lodSelectedIndicesBuf->size();
      }
      sortQueue->write(*sortQueueState_.lodSelectedIndicesBuf, selection.data(), bytes);
      stored = true;
    } catch (const compute::ComputeError&) {
      stored = false;
    }
  }
  // This stamp is what lets requestSort choose a re-sort of this cut, so it is set only once the
  // indices are in the buffer.
  if (stored) {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.lodSelectedIndicesGeneration = job.generation;
  }
  const auto count = static_cast<std::uint32_t>(selection.size());
  sortQueueState_.lastCutFingerprint = fingerprint;
  sortQueueState_.lastCutGeneration = job.generation;
  // A cut-only job leaves the drawn order and its count alone and reports just whether the
  // selection changed.
  if (!job.sort) {
    endWithoutOrder(false, changed);
    return;
  }
  // With nothing to sort, or no indices on the device, the drawn count is cleared rather than left
  // describing an earlier cut.
  if (count == 0 || !stored) {
    endWithoutOrder(true, false);
    return;
  }
  encodeLodSort(job, *sortQueueState_.lodSelectedIndicesBuf, count);
}

// Writes depth keys for the selected splats, radix-sorts them and queues the follow-up work for
// when the device is done. It works on the job's snapshot, not main_, so a scene change cannot
// swap buffers in the middle of encoding.
void SplatRenderer::encodeLodSort(const LodJob& job, const compute::Buffer& selection, std::uint32_t count) {
  sortQueueState_.lodGpuLastAcceptedSelectedCount = count;
  const SceneSnapshot& scene = *job.scene;
  if (!scene.splats || !scene.sort || !scene.sort->depthIndexBuffers || !scene.sort->radixHistBuf ||
      !scene.sort->radixOffsetBuf) {
    markSortInactive();
    return;
  }
  auto& buffers = *scene.sort->depthIndexBuffers;
  compute::Buffer& write = buffers[static_cast<std::size_t>(job.writeIndex)];
  // With buffer 1 published, the write index is 2 and the scratch index (2 + 1) % 3 = 0, so the
  // sort leaves buffer 1 untouched.
  compute::Buffer& scratch = buffers[static_cast<std::size_t>((job.writeIndex + 1) % kDepthIndexBufferCount)];
  try {
    if (pipelines_.lod.genKeysLodSelectedKernel) {
      PassEncoder(*sortQueue, *pipelines_.lod.genKeysLodSelectedKernel, "LOD Gen Keys", env_.recorder)
          .buffer(0, *scene.splats)
          .buffer(1, write)
          .value(2, job.uniforms)
          .buffer(3, selection)
          .value(4, count)
          .dispatch(count, cappedGroup(*pipelines_.lod.genKeysLodSelectedKernel, count));
    } else {
      // This kernel has no separate count argument, so the count travels in a copy of the
      // uniforms.
      Uniforms uniforms = job.uniforms;
      uniforms.splatCount = count;
      PassEncoder(*sortQueue, *pipelines_.lod.genKeysRadixKernel, "LOD Gen Keys", env_.recorder)
          .buffer(0, *scene.splats)
          .buffer(1, write)
          .value(2, uniforms)
          .dispatch(count, cappedGroup(*pipelines_.lod.genKeysRadixKernel, count));
    }
    // The sorted result has to end up in the write buffer, since publishOrder makes job.writeIndex
    // the one to read.
    encodeRadixPasses(*sortQueue, *pipelines_.lod.radix, {&write, &scratch, &*scene.sort->radixHistBuf, &*scene.sort->radixOffsetBuf}, count,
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
            // The strong reference moves on into the main-queue task, so the renderer is not
            // released on the sort queue. The generation is tested there because the scene may
            // have changed since the sort was encoded.
            post([owner = std::move(owner), job, count, records = std::move(records)]() mutable {
              if (owner->main_.sceneGeneration == job.generation) owner->completeLodSort(job, count, std::move(records));
            });
          },
          nullptr);
    });
  } catch (const compute::ComputeError&) {
    // Encoding failed, so no completion will publish. The slot is released and the previously
    // published order stays in use.
    markSortInactive();
  }
}

// Steps shared by the three completions: publish, remember the eye and angles. False when the
// renderer shuts down (the pending request is dropped then).
bool SplatRenderer::publishOrder(int writeIndex, Vec3 eye, std::uint64_t generation,
                                 std::optional<std::int64_t> count,
                                 std::shared_ptr<const std::vector<DepthIndex>> records) {
  const thread_safety::MutexLock lock(scheduler_.lock);
  // The index and count of a replaced scene's sort refer to other buffers, so they are dropped
  // too. The radix and key-sort completions pass the current generation, so for them only the
  // shutdown test can fail.
  if (lifecycle_.isShuttingDown || generation != main_.sceneGeneration) {
    scheduler_.sortState.isActive = false;
    scheduler_.sortRequests.pendingSortRequest.reset();
    scheduler_.sortRequests.hasPendingSortReplay = false;
    return false;
  }
  scheduler_.sortState.readBufferIndex = writeIndex;
  scheduler_.sortState.isActive = false;
  // Without a count the previous one stays, as after a key sort that reported none.
  if (count) scheduler_.visibleCountForDraw = *count;
  scheduler_.sortGates.lastSortEyePosition = eye;
  scheduler_.sortGates.lastCameraYaw = main_.camera.cameraYaw;
  scheduler_.sortGates.lastCameraPitch = main_.camera.cameraPitch;
  scheduler_.sortGates.lastCameraRoll = main_.camera.cameraRoll;
  // A copy read for a drawn count that did not change here still matches it only when as long.
  if (records && static_cast<std::int64_t>(records->size()) != scheduler_.visibleCountForDraw) records.reset();
  // Done under the same lock, so the index, count and eye in the published order belong together.
  republishOrderLocked(std::move(records));
  return true;
}

// Copies the sorted records to host memory. Missing buffers, a count below 1, a buffer too short
// or a failed read all give null, and the order is then published without records.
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

// The caller must hold scheduler_.lock. A new object replaces the old one instead of being edited,
// so a reader that still holds the earlier order keeps a consistent set of values.
void SplatRenderer::republishOrderLocked(std::shared_ptr<const std::vector<DepthIndex>> records) {
  auto order = std::make_shared<PublishedOrder>();
  order->generation = main_.sceneGeneration;
  order->buffers = main_.sort;
  order->bufferIndex = scheduler_.sortState.readBufferIndex;
  order->count = scheduler_.visibleCountForDraw;
  order->eye = scheduler_.sortGates.lastSortEyePosition;
  order->records = std::move(records);
  scheduler_.publishedOrder = std::move(order);
}

std::optional<PendingSortRequest> SplatRenderer::takePendingSortRequest() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  // The qualifier is needed: inside this method the bare name would find the member, not the free
  // function.
  std::optional<PendingSortRequest> request = nimbrel::takePendingSortRequest(scheduler_.sortRequests);
  // A request without a uniform offset is not replayed; it is counted as dropped, and the caller
  // sees the same empty result as when none was waiting.
  if (request && !request->uniformOffset) {
    ++scheduler_.sortRequests.sortPendingDroppedCount;
    return std::nullopt;
  }
  return request;
}

void SplatRenderer::completeRadixSort(int writeIndex, Vec3 eye, std::uint32_t count,
                                      std::shared_ptr<const std::vector<DepthIndex>> records) {
  if (!publishOrder(writeIndex, eye, main_.sceneGeneration, count, std::move(records))) return;
  if (main_.callbacks.onOrderPublished) main_.callbacks.onOrderPublished();
  // publishOrder has already cleared isActive. Replayed any earlier, the request would find the
  // slot taken and just be remembered again.
  if (const auto p = takePendingSortRequest()) requestRadixSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

void SplatRenderer::completeGpuKeySort(int writeIndex, Vec3 eye, std::optional<std::uint32_t> visibleCount,
                                    std::shared_ptr<const std::vector<DepthIndex>> records) {
  std::optional<std::int64_t> count;
  // The reported count is capped at the scene's size: 1200 reported for 1000 splats publishes
  // 1000.
  if (visibleCount) count = std::min<std::int64_t>(main_.splatCount, *visibleCount);
  if (!publishOrder(writeIndex, eye, main_.sceneGeneration, count, std::move(records))) return;
  if (main_.callbacks.onOrderPublished) main_.callbacks.onOrderPublished();
  if (const auto p = takePendingSortRequest()) requestGpuKeySort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

void SplatRenderer::completeLodSort(const LodJob& job, std::uint32_t count,
                                    std::shared_ptr<const std::vector<DepthIndex>> records) {
  if (!publishOrder(job.writeIndex, job.eye, job.generation, count, std::move(records))) return;
  // Counts finished LOD sorts during the opening animation, going 0, 1, 2 and then staying at 2.
  // startupGate reads it on the next request.
  if (!main_.isInitialAnimationComplete) main_.startupAnimationLodSortCount = std::min(main_.startupAnimationLodSortCount + 1, 2);
  if (main_.callbacks.onOrderPublished) main_.callbacks.onOrderPublished();
  if (const auto p = takePendingSortRequest()) {
    // A waiting request takes the place of the follow-up cut below; only one of the two is
    // started.
    requestSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
  } else if (job.resort) {
    // The re-sort drew the previous cut: a follow-up cut refreshes it for where the camera is.
    {
      // The inner scope releases the lock before requestSort, which takes it again.
      const thread_safety::MutexLock lock(scheduler_.lock);
      scheduler_.sortGates.forceNextTraverse = true;
    }
    // The clock may be absent or behind the job's own time, so the later of the two is used and
    // time never runs backwards for the gates. The request is not forced: forceNextTraverse does
    // the asking.
    const double current = env_.mediaTime ? env_.mediaTime() : job.now;
    requestSort(job.uniforms, job.eye, std::max(current, job.now), job.uniformOffset, false);
  }
}

// Publishes a zero count while keeping the buffer index and eye. No records are passed, since a
// copy of the old order would not match the new count.
void SplatRenderer::clearVisibleCountForDraw() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  scheduler_.visibleCountForDraw = 0;
  republishOrderLocked();
}

// Main-queue end of a job that published no order: it releases the slot, tells the gates how the
// cut went and replays a waiting request.
void SplatRenderer::finishLodJob(bool clearVisibleCount, bool cutChangedSelection) {
  std::optional<PendingSortRequest> p;
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.sortState.isActive = false;
    noteLodJobEnded(scheduler_.sortGates, true, cutChangedSelection);
  }
  p = takePendingSortRequest();
  // The count is cleared before the replay because requestSort reads it: at 0, hasSelection is
  // false and the replay cannot be offered the old cut for a re-sort.
  if (clearVisibleCount) clearVisibleCountForDraw();
  if (p) requestSort(p->uniforms, p->eye, p->requestTime, p->uniformOffset, true);
}

}  // namespace nimbrel
