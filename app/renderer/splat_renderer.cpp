#include "app/renderer/splat_renderer.h"

#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/rad_paged_state.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RendererEnvironment defaultRendererEnvironment(
    std::function<void(std::function<void()>)> postToMainQueue) {
  RendererEnvironment env;
  env.library = &ShaderLibrary::shared();
  env.makeCommandQueue = [library = env.library](const std::shared_ptr<tasks::SerialQueue>& completion)
      -> std::unique_ptr<GpuQueue> {
    if (!library->hasDevice()) return nullptr;
    try {
      return std::make_unique<GpuQueue>(library->context(), completion);
    } catch (const compute::ComputeError&) {
      return nullptr;
    }
  };
  if (env.library->hasDevice() && env.library->context().device()) {
    env.device = computeDeviceProfile(*env.library->context().device());
  }
  env.postToMainQueue = std::move(postToMainQueue);
  env.mediaTime = steadySeconds;
  return env;
}

std::shared_ptr<SplatRenderer> SplatRenderer::create(RendererEnvironment environment) {
  return std::shared_ptr<SplatRenderer>(new SplatRenderer(std::move(environment)));
}

SplatRenderer::SplatRenderer(RendererEnvironment environment)
    : env_(std::move(environment)),
      sortDispatchQueue_(std::make_shared<tasks::SerialQueue>()),
      completionThread_(std::make_shared<tasks::SerialQueue>()) {
  queue_ = env_.makeCommandQueue ? env_.makeCommandQueue(completionThread_) : nullptr;
  if (!queue_) throw PlatformError("OpenCL", 1, "Command queue creation failed");
  sortQueue = env_.makeCommandQueue(completionThread_);
  if (!sortQueue) {
    queue_.reset();
    throw PlatformError("OpenCL", 1, "Sort command queue creation failed");
  }
  if (env_.library != nullptr) generateSkyPipeline = env_.library->makeKernel("generateSkyTexture");
  if (!generateSkyPipeline) {
    out() << "Failed to create skybox generation pipeline: "
          << PlatformError("OpenCL", 2, "Failed to create skybox generation function").what()
          << std::endl;
  }
  lastInteractionTime = env_.mediaTime ? env_.mediaTime() : 0;
}

SplatRenderer::~SplatRenderer() {
  if (loadTask) loadTask->cancel();
  if (loadCancel_) loadCancel_->cancel();
  // Without a shutdown (or when its queued release never ran) the release happens here.
  if (!didReleaseResources) releaseResources(true);
  // The last owner may let go on the sort queue or the completion thread: a thread cannot join
  // itself, so that queue is handed to the main thread to end.
  for (auto* owned : {&sortDispatchQueue_, &completionThread_}) {
    if ((*owned)->isCurrent() && env_.postToMainQueue) {
      env_.postToMainQueue([ending = std::move(*owned)] {});
    }
  }
}

std::ostream& SplatRenderer::out() const { return env_.out ? *env_.out : std::cout; }

void SplatRenderer::shutdown() {
  if (didReleaseResources || released_.valid()) return;
  isShuttingDown_ = true;
  if (loadTask) {
    loadTask->cancel();
    loadTask.reset();
  }
  if (loadCancel_) loadCancel_->cancel();
  // The main thread's part goes now, on the main thread: a closure already posted to it finds no
  // callback, no scene and an advanced generation.
  releaseMainThreadState();
  // The rest waits for the load thread, the queued jobs and the GPU: it runs on the sort queue,
  // behind every job queued before it, holding the renderer until it has run. The last owner
  // then ends on the main thread, not on the queue the destructor would have to hand away.
  released_ = sortDispatchQueue_
                  ->submit([self = shared_from_this(), post = env_.postToMainQueue]() mutable {
                    self->releaseResources(true);
                    if (post) post([last = std::move(self)] {});
                  })
                  .share();
}

void SplatRenderer::waitUntilReleased() {
  if (released_.valid() && !sortDispatchQueue_->isCurrent()) released_.wait();
}

void SplatRenderer::releaseResources(bool waitForGPU) {
  if (didReleaseResources.exchange(true)) return;
  isShuttingDown_ = true;
  // A load still running reads the queue and pipelines released below: it stops at its next
  // check and is waited for; what it posts afterwards finds the renderer shutting down.
  if (loadCancel_) loadCancel_->cancel();
  joinLoadThread();
  // Let queued sort work finish first; on the sort queue itself that wait could never end, and
  // everything queued before this point has run already.
  if (!sortDispatchQueue_->isCurrent()) sortDispatchQueue_->submit([] {}).wait();
  if (waitForGPU) {
    waitForQueueIdle(queue_.get());
    waitForQueueIdle(sortQueue.get());
  }
  // shutdown() released the main thread's part on the main thread already.
  if (!mainThreadStateReleased_) releaseMainThreadState();
  releaseSortQueueState();
}

void SplatRenderer::releaseMainThreadState() {
  mainThreadStateReleased_ = true;
  callbacks_.onLoadFailed = nullptr;
  callbacks_.onLoadComplete = nullptr;
  callbacks_.onInitialRADRevealReady = nullptr;
  callbacks_.onSceneCapped = nullptr;
  callbacks_.onFlyModeChanged = nullptr;
  callbacks_.onFlySpeedChanged = nullptr;
  {
    const std::lock_guard lock(sortStateLock);
    sortState.isActive = false;
    hasPendingSortReplay = false;
    sortRequests.pendingSortRequest.reset();
    sortRequests.hasPendingSortReplay = false;
    forceNextTraverse = false;
    visibleCountForDraw = 0;
    publishedOrder_.reset();
  }
  lastTraverseTime = 0;
  // Completions already posted belong to an older scene now and are dropped.
  ++sceneGeneration;
  installedGeneration_ = sceneGeneration;
  releaseSourceData();
  droppedSHDuringLoadNotice = false;
  isLoading = false;
  isPipelineBuilt = false;
  hasLodTree = false;
  lodCompactNodesPtr = nullptr;
  splatCount = 0;
  paddedSplatCount = 0;
  splatBuf.reset();
  sort = std::make_shared<SortBuffers>();
  lodNodesBuf.reset();
  lodNodesHost.reset();
  shCoefBuf.reset();
  shDegree = 0;
  generateSkyPipeline.reset();
}

void SplatRenderer::releaseSortQueueState() {
  lodSelectedIndicesBuf.reset();
  lodGpuLastAcceptedSelectedCount = 0;
  lodTraversal = LodTraversalBuffers{};
  generateKeysPipelineKey64.reset();
  fillPipeline.reset();
  lod = LodPipelines{};
  selection = SelectionPipelines{};
  keySorter.reset();
}

void SplatRenderer::releaseSourceData() {
  // A streamed scene's source stops its outstanding reads; its pages stay as they are.
  if (radPagedState && radPagedState->source) radPagedState->source->cancel();
  {
    const std::lock_guard lock(sortStateLock);
    radPagedState.reset();
  }
  ++initialRADRevealGeneration_;
  initialRADRevealTargetPages = 0;
  didSignalInitialRADReveal = false;
  splatFileData.reset();
}

std::shared_ptr<const SceneSnapshot> SplatRenderer::sceneSnapshot() const {
  auto scene = std::make_shared<SceneSnapshot>();
  scene->generation = sceneGeneration;
  scene->splatCount = splatCount;
  scene->splats = splatBuf;
  scene->shCoef = shCoefBuf;
  scene->lodNodes = lodNodesBuf;
  scene->nodesHost = lodNodesHost;
  scene->nodes = lodCompactNodesPtr;
  scene->sort = sort;
  scene->paged = radPagedState;
  return scene;
}

std::shared_ptr<const PublishedOrder> SplatRenderer::publishedOrder() {
  const std::lock_guard lock(sortStateLock);
  return publishedOrder_;
}

RendererStats SplatRenderer::stats() {
  RendererStats s;
  s.splatCount = splatCount;
  s.paddedSplatCount = paddedSplatCount;
  s.lastInteractionTime = lastInteractionTime;
  s.shDegree = shDegree;
  s.hasLodTree = hasLodTree;
  s.hasSkyPipeline = generateSkyPipeline.has_value();
  s.isLoading = isLoading;
  s.hasRunningLoad = loadTask.has_value();
  s.droppedSHDuringLoadNotice = droppedSHDuringLoadNotice;
  s.lastLoadError = lastLoadError;
  s.startupAnimationLodSorts = startupAnimationLodSortCount;
  s.isShuttingDown = isShuttingDown_;
  s.didReleaseResources = didReleaseResources;
  const std::lock_guard lock(sortStateLock);
  s.visibleCountForDraw = visibleCountForDraw;
  s.readBufferIndex = sortState.readBufferIndex;
  s.isSortActive = sortState.isActive;
  s.writeBufferIndex = sortState.writeBufferIndex;
  s.hasPendingSortReplay = hasPendingSortReplay;
  s.hasPendingSortRequest = sortRequests.pendingSortRequest.has_value();
  s.sortPendingOverwriteCount = sortRequests.sortPendingOverwriteCount;
  s.sortPendingDroppedCount = sortRequests.sortPendingDroppedCount;
  s.sortReplayCount = sortRequests.sortReplayCount;
  s.forceNextSort = forceNextSort_;
  s.forceNextTraverse = forceNextTraverse;
  s.lastSortEyePosition = lastSortEyePosition;
  return s;
}

void SplatRenderer::forceNextSort(bool recut) {
  const std::lock_guard lock(sortStateLock);
  forceNextSort_ = true;
  if (recut) forceNextTraverse = true;
}

bool SplatRenderer::isInitialRADRevealPending() const {
  // Checked against the resident pages on the main thread as chunks arrive, so this reads only
  // main-thread state (the page table pointer changes only there).
  return radPagedState && initialRADRevealTargetPages > 0 && !didSignalInitialRADReveal;
}

std::vector<std::uint64_t> SplatRenderer::pageWriteStamps() {
  const std::lock_guard lock(sortStateLock);
  if (!radPagedState) return {};
  std::vector<std::uint64_t> stamps = radPagedState->pageWriteStamps;
  stamps.resize(static_cast<std::size_t>(radPagedState->maxPages), 0);
  return stamps;
}

bool SplatRenderer::hasPendingPages() {
  const std::lock_guard lock(sortStateLock);
  return radPagedState && radPagedState->hasPendingChunks;
}

void SplatRenderer::waitForQueueIdle(GpuQueue* queue) {
  if (queue == nullptr) return;
  try {
    queue->finish();
  } catch (const compute::ComputeError&) {
    // No way to wait: as when no command buffer can be made.
  }
}

void SplatRenderer::unpause(RendererView* view) {
  if (view) view->setPaused(false);
}

double SplatRenderer::gpuTierFactor() const { return nimbrel::gpuTierFactor(env_.gpuFamilies, env_.device); }

std::array<std::uint32_t, 5> SplatRenderer::qualityBudgets() const {
  return nimbrel::qualityBudgets(gpuTierFactor());
}

void SplatRenderer::applyQualityLevel(int level, RendererView* view) {
  const QualityLevel q = qualityLevel(level, gpuTierFactor());
  settings_.overrideRenderScale = q.renderScale;
  settings_.maxSplatBudget = q.maxSplatBudget;
  settings_.lodQualityMultiplier = q.lodQualityMultiplier;
  forceNextSort_ = true;
  currentScalerSize = {0, 0};
  unpause(view);
  lastInteractionTime = env_.mediaTime();
}

void SplatRenderer::setOptimizationStateActive(bool active) {
  if (isPublishingOptimizationState == active) return;
  isPublishingOptimizationState = active;
  optimizationStateActive = active;
  env_.postToMainQueue(
      [self = shared_from_this(), active] { self->postOptimizationStateChanged(active); });
}

void SplatRenderer::postOptimizationStateChanged(bool isActive) {
  if (!env_.postNotification) return;
  env_.postNotification({kOptimizationStateChangedNotification, this, {{"isActive", isActive}}});
}

void SplatRenderer::setSceneScale(float scale, RendererView* view) {
  if (!nimbrel::setSceneScale(camera_, scale)) return;
  forceNextSort_ = true;
  forceNextTraverse = true;
  unpause(view);
  lastInteractionTime = env_.mediaTime();
}

void SplatRenderer::setCameraRotationMode(CameraRotationMode mode, RendererView* view) {
  if (!nimbrel::setCameraRotationMode(camera_, mode)) return;
  forceNextSort_ = true;
  unpause(view);
  lastInteractionTime = env_.mediaTime();
}

void SplatRenderer::setFlyModeActive(bool active) {
  const auto change = nimbrel::setFlyModeActive(camera_, active);
  if (!change) return;
  if (change->modeChanged) {
    forceNextSort_ = true;
    lastInteractionTime = env_.mediaTime();
  }
  if (callbacks_.onFlySpeedChanged) callbacks_.onFlySpeedChanged(camera_.flyNavigationSpeedNormalized);
  if (callbacks_.onFlyModeChanged) callbacks_.onFlyModeChanged(active);
}

CameraPose SplatRenderer::updateCameraForFrame(const KeyState& held) {
  const double t = env_.mediaTime();
  if (updateCamera(camera_, held, t)) lastInteractionTime = t;
  return cameraPose(camera_);
}

void SplatRenderer::setupSortBuffers(std::int64_t count) {
  if (count < 1) return;
  // A fresh set: a job of the previous scene may still hold the old one.
  auto fresh = std::make_shared<SortBuffers>();
  nimbrel::setupSortBuffers(*queue_, *fresh, count, settings_.sortAlgorithm, keySorter, *env_.library);
  sort = std::move(fresh);
  paddedSplatCount = count;
}

void SplatRenderer::resetDepthIndexBuffers(std::int64_t count) {
  nimbrel::resetDepthIndexBuffers(*queue_, *sort, count);
}

void SplatRenderer::buildSelectionPipelines() { nimbrel::buildSelectionPipelines(*env_.library, selection); }

void SplatRenderer::buildLodPipelines() {
  nimbrel::buildLodPipelines(*env_.library, lod);
  if (!generateKeysPipelineKey64) generateKeysPipelineKey64 = env_.library->makeKernel("generateDepthKeys64");
  if (!fillPipeline) fillPipeline = env_.library->makeKernel("extractSortedIndices");
}

void SplatRenderer::markSortInactive() {
  const std::lock_guard lock(sortStateLock);
  sortState.isActive = false;
}

void SplatRenderer::encodeRadixSort(const SortJob& job) {
  const SceneSnapshot* scene = job.scene.get();
  const SortBuffers* sb = scene ? scene->sort.get() : nullptr;
  if (isShuttingDown_ || !sortQueue || !scene || !scene->splats || !sb || !sb->depthIndexBuffers ||
      !sb->radixHistBuf || !sb->radixOffsetBuf || !lod.radix || !lod.genKeysRadixKernel) {
    markSortInactive();
    return;
  }
  auto& buffers = *scene->sort->depthIndexBuffers;
  compute::Buffer& write = buffers[static_cast<std::size_t>(job.writeIndex)];
  compute::Buffer& scratch = buffers[static_cast<std::size_t>((job.writeIndex + 1) % 3)];
  try {
    encodeRadixDepthSort(*sortQueue, *lod.genKeysRadixKernel, *lod.radix, *scene->splats, write, scratch,
                         *scene->sort->radixHistBuf, *scene->sort->radixOffsetBuf, job.uniforms, job.count,
                         env_.recorder);
    sortQueue->onCompletion([weak = weak_from_this(), sorts = std::weak_ptr(sortDispatchQueue_), job,
                             post = env_.postToMainQueue](bool) {
      if (!job.readBack) {
        if (auto self = weak.lock()) {
          post([self = std::move(self), job] {
            if (self->sceneGeneration == job.generation) self->completeRadixSort(job.writeIndex, job.eye, job.count);
          });
        }
        return;
      }
      // The read of the order waits for the device: on the sort queue, which keeps the completion
      // thread free to hand over other completions. The completion thread takes no owner of the
      // renderer here, so the renderer never ends on it.
      if (const auto queue = sorts.lock()) queue->submit(
          [weak, job, post] {
            auto owner = weak.lock();
            if (!owner) return;
            auto records = owner->readOrderBack(*job.scene, job.writeIndex, job.count);
            post([owner = std::move(owner), job, records = std::move(records)]() mutable {
              if (owner->sceneGeneration == job.generation) {
                owner->completeRadixSort(job.writeIndex, job.eye, job.count, std::move(records));
              }
            });
          },
          nullptr);
    });
  } catch (const compute::ComputeError&) {
    markSortInactive();
  }
}

void SplatRenderer::encodeGpuKeySortPass1(const SortJob& job) {
  const SceneSnapshot* scene = job.scene.get();
  const SortBuffers* sb = scene ? scene->sort.get() : nullptr;
  if (isShuttingDown_ || !sortQueue || !scene || !scene->splats || !sb || !sb->depthIndexBuffers || !sb->keysBuf ||
      !sb->sortedKeysBuf || !sb->visibleCountBuf || !keySorter || !generateKeysPipelineKey64 || !fillPipeline) {
    markSortInactive();
    return;
  }
  try {
    encodeKey64DepthSortPass1(*sortQueue, *generateKeysPipelineKey64, *keySorter, *scene->splats,
                            *scene->sort->keysBuf, *scene->sort->sortedKeysBuf, job.uniforms, job.count,
                            env_.recorder);
    // Pass 2 is encoded on the sort queue, which owns the pipelines and the sorter.
    sortQueue->onCompletion([weak = weak_from_this(), sorts = std::weak_ptr(sortDispatchQueue_), job,
                             post = env_.postToMainQueue](bool) {
      if (const auto queue = sorts.lock()) queue->submit(
          [weak, job, post] {
            auto owner = weak.lock();
            if (!owner) return;
            owner->encodeGpuKeySortPass2(job);
            post([last = std::move(owner)] {});
          },
          nullptr);
    });
  } catch (const std::exception&) {
    markSortInactive();
  }
}

void SplatRenderer::encodeGpuKeySortPass2(const SortJob& job) {
  // A load replaced the scene meanwhile: its sort state is the new scene's, not this job's.
  if (job.generation != installedGeneration_) return;
  if (isShuttingDown_ || !fillPipeline) {
    markSortInactive();
    return;
  }
  const std::shared_ptr<SortBuffers> buffers = job.scene->sort;
  compute::Buffer& write = (*buffers->depthIndexBuffers)[static_cast<std::size_t>(job.writeIndex)];
  try {
    encodeKey64DepthSortPass2(*sortQueue, *fillPipeline, write, *buffers->sortedKeysBuf,
                            *buffers->visibleCountBuf, job.count, env_.recorder);
    sortQueue->onCompletion([weak = weak_from_this(), sorts = std::weak_ptr(sortDispatchQueue_), job,
                             post = env_.postToMainQueue](bool) {
      if (job.readBack) {
        // As the radix completion: the reads run on the sort queue.
        if (const auto queue = sorts.lock()) {
          queue->submit(
              [weak, job, post] {
                auto owner = weak.lock();
                if (!owner) return;
                std::optional<std::uint32_t> visible;
                std::shared_ptr<const std::vector<DepthIndex>> records;
                try {
                  std::uint32_t value = 0;
                  owner->sortQueue->read(*job.scene->sort->visibleCountBuf, &value, sizeof value);
                  visible = value;
                  records = owner->readOrderBack(*job.scene, job.writeIndex, value);
                } catch (const compute::ComputeError&) {
                  // Unread: the drawn count stays as it was.
                }
                post([owner = std::move(owner), job, visible, records = std::move(records)]() mutable {
                  if (owner->sceneGeneration == job.generation) {
                    owner->completeGpuKeySort(job.writeIndex, job.eye, visible, std::move(records));
                  }
                });
              },
              nullptr);
        }
        return;
      }
      if (auto self = weak.lock()) {
        std::optional<std::uint32_t> visible;
        if (job.scene->sort->visibleCountBuf) {
          std::uint32_t value = 0;
          try {
            self->sortQueue->read(*job.scene->sort->visibleCountBuf, &value, sizeof value);
            visible = value;
          } catch (const compute::ComputeError&) {
            // Unread: the drawn count stays as it was.
          }
        }
        post([self = std::move(self), job, visible] {
          if (self->sceneGeneration == job.generation) self->completeGpuKeySort(job.writeIndex, job.eye, visible);
        });
      }
    });
  } catch (const compute::ComputeError&) {
    markSortInactive();
  }
}

}  // namespace nimbrel
