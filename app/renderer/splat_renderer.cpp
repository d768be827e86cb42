/*
 * Runs a splat renderer's lifetime and its GPU depth sorts across the main thread, a serial sort
 * queue and a completion thread. A sort job carries a scene snapshot, is encoded on sortQueue, and
 * its completion posts the result to the main thread, where it is dropped if the scene generation
 * has moved on. Fields under scheduler_ are shared between threads and guarded by its lock.
 * Teardown has two parts: main-thread state goes first, then pipelines and sort-queue state once
 * the load thread, queued jobs and GPU are done. Completions hold weak references, so pending GPU
 * work does not keep the renderer alive.
 */
#include "app/renderer/splat_renderer.h"

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "app/base/diagnostic_stream.h"
#include "app/platform/errors/platform_error.h"
#include "app/renderer/paging/rad_paged_state.h"
#include "app/shaders/shader_library.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// Seconds on a clock that never goes backwards. Its zero point is arbitrary, so the values are
// good for differences and not as a time of day.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Builds the environment around the shared shader library. The queue factory reports a missing
// device or a failed creation as null, and the renderer's constructor turns that null into a
// PlatformError.
RendererEnvironment defaultRendererEnvironment(
    std::function<void(std::function<void()>)> postToMainQueue) {
  RendererEnvironment env;
  env.library = &ShaderLibrary::shared();
  // The closure takes its own copy of the library pointer. Capturing env instead would leave it
  // with a reference to a local that ends with this function.
  env.makeCommandQueue = [library = env.library](const std::shared_ptr<tasks::SerialQueue>& completion)
      -> std::unique_ptr<GpuQueue> {
    if (!library->hasDevice()) return nullptr;
    try {
      return std::make_unique<GpuQueue>(library->context(), completion);
    } catch (const compute::ComputeError&) {
      return nullptr;
    }
  };
  // Both the library and its context are asked for a device before the optional is dereferenced;
  // without one the profile keeps its default.
  if (env.library->hasDevice() && env.library->context().device()) {
    env.device = computeDeviceProfile(*env.library->context().device());
  }
  env.postToMainQueue = std::move(postToMainQueue);
  env.mediaTime = steadySeconds;
  return env;
}

// The renderer has to be owned by a shared_ptr, since shutdown, the notifications and the sort
// completions call shared_from_this or weak_from_this.
std::shared_ptr<SplatRenderer> SplatRenderer::create(RendererEnvironment environment) {
  return std::shared_ptr<SplatRenderer>(new SplatRenderer(std::move(environment)));
}

// Needs two command queues, one for setup work and one for sorting, and throws if either cannot be
// made. Both deliver their completions on the same completion thread. A missing sky pipeline is
// reported and the renderer goes on without it.
SplatRenderer::SplatRenderer(RendererEnvironment environment)
    : env_(std::move(environment)),
      sortDispatchQueue_(std::make_shared<tasks::SerialQueue>()),
      completionThread_(std::make_shared<tasks::SerialQueue>()) {
  queue_ = env_.makeCommandQueue ? env_.makeCommandQueue(completionThread_) : nullptr;
  if (!queue_) throw PlatformError("OpenCL", 1, "Command queue creation failed");
  // The factory needs no second check for emptiness: an empty one has left queue_ null and thrown
  // above.
  sortQueue = env_.makeCommandQueue(completionThread_);
  if (!sortQueue) {
    // A constructor that throws never reaches the destructor body, so the first queue is let go
    // here.
    queue_.reset();
    throw PlatformError("OpenCL", 1, "Sort command queue creation failed");
  }
  if (env_.library != nullptr) main_.generateSkyPipeline = env_.library->makeKernel("generateSkyTexture");
  if (!main_.generateSkyPipeline) {
    out() << "Failed to create skybox generation pipeline: "
          << PlatformError("OpenCL", 2, "Failed to create skybox generation function").what()
          << std::endl;
  }
  main_.lastInteractionTime = env_.mediaTime ? env_.mediaTime() : 0;
}

// Cancels a running load and releases whatever shutdown has not. After a completed shutdown
// releaseResources is skipped, and only the two serial queues are left to end.
SplatRenderer::~SplatRenderer() {
  if (lifecycle_.loadTask) lifecycle_.loadTask->cancel();
  if (lifecycle_.loadCancel) lifecycle_.loadCancel->cancel();
  // Without a shutdown (or when its queued release never ran) the release happens here.
  if (!lifecycle_.didReleaseResources) releaseResources(true);
  // The last owner may let go on the sort queue or the completion thread: a thread cannot join
  // itself, so that queue is handed to the main thread to end.
  for (auto* owned : {&sortDispatchQueue_, &completionThread_}) {
    // Only a queue whose own thread is running this destructor is moved out. The closure then
    // holds the pointer, and the queue ends when the main thread drops that closure; the other
    // queue ends with the members.
    if ((*owned)->isCurrent() && env_.postToMainQueue) {
      env_.postToMainQueue([ending = std::move(*owned)] {});
    }
  }
}

std::ostream& SplatRenderer::out() const { return env_.out ? *env_.out : base::diagnosticStream(); }

// Starts the release and returns without waiting for it. Call it on the main thread, since it
// clears main-thread state directly; use waitUntilReleased to wait for the rest.
void SplatRenderer::shutdown() {
  // A valid future means an earlier call has queued the release already, so a second call does
  // nothing.
  if (lifecycle_.didReleaseResources || lifecycle_.released.valid()) return;
  lifecycle_.isShuttingDown = true;
  if (lifecycle_.loadTask) {
    lifecycle_.loadTask->cancel();
    lifecycle_.loadTask.reset();
  }
  if (lifecycle_.loadCancel) lifecycle_.loadCancel->cancel();
  // The main thread's part goes now, on the main thread: a closure already posted to it finds no
  // callback, no scene and an advanced generation.
  releaseMainThreadState();
  // The rest waits for the load thread, the queued jobs and the GPU: it runs on the sort queue,
  // behind every job queued before it, holding the renderer until it has run. The last owner
  // then ends on the main thread, not on the queue the destructor would have to hand away.
  lifecycle_.released = sortDispatchQueue_
                  ->submit([self = shared_from_this(), post = env_.postToMainQueue]() mutable {
                    // This runs on the sort queue, so releaseResources sees isCurrent() as true
                    // and leaves out its wait for that queue. The reference is moved into the
                    // posted closure afterwards, which leaves none behind on this thread.
                    self->releaseResources(true);
                    if (post) post([last = std::move(self)] {});
                  })
                  .share();
}

void SplatRenderer::waitUntilReleased() {
  // Returns at once when shutdown has not queued a release. On the sort queue a wait would block
  // the very job that completes the future.
  if (lifecycle_.released.valid() && !sortDispatchQueue_->isCurrent()) lifecycle_.released.wait();
}

// The order matters: stop the load, drain the sort queue, wait for both command queues, then drop
// what they used. Draining comes before the GPU wait because a queued job can still encode new
// work.
void SplatRenderer::releaseResources(bool waitForGPU) {
  // The exchange lets exactly one caller through, so the shutdown job and the destructor cannot
  // both release.
  if (lifecycle_.didReleaseResources.exchange(true)) return;
  lifecycle_.isShuttingDown = true;
  // A load still running reads the queue and pipelines released below: it stops at its next
  // check and is waited for; what it posts afterwards finds the renderer shutting down.
  if (lifecycle_.loadCancel) lifecycle_.loadCancel->cancel();
  joinLoadThread();
  // Let queued sort work finish first; on the sort queue itself that wait could never end, and
  // everything queued before this point has run already.
  if (!sortDispatchQueue_->isCurrent()) sortDispatchQueue_->submit([] {}).wait();
  if (waitForGPU) {
    waitForQueueIdle(queue_.get());
    waitForQueueIdle(sortQueue.get());
  }
  // shutdown() released the main thread's part on the main thread already.
  if (!lifecycle_.mainThreadStateReleased) releaseMainThreadState();
  releaseSortQueueState();
}

// Clears callbacks, scene and scheduler state and advances the scene generation. The flag set
// first tells releaseResources that this part is done, so it is not repeated on the sort queue.
void SplatRenderer::releaseMainThreadState() {
  lifecycle_.mainThreadStateReleased = true;
  main_.callbacks.onLoadFailed = nullptr;
  main_.callbacks.onLoadComplete = nullptr;
  main_.callbacks.onInitialRADRevealReady = nullptr;
  main_.callbacks.onSceneCapped = nullptr;
  main_.callbacks.onSplatsLeftOut = nullptr;
  main_.callbacks.onFlyModeChanged = nullptr;
  main_.callbacks.onFlySpeedChanged = nullptr;
  {
    // The lock covers just the scheduler fields; everything outside this block belongs to the main
    // thread.
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.sortState.isActive = false;
    scheduler_.sortRequests.pendingSortRequest.reset();
    scheduler_.sortRequests.hasPendingSortReplay = false;
    scheduler_.sortGates.forceNextTraverse = false;
    scheduler_.sortGates.lastTraverseTime = 0;
    scheduler_.visibleCountForDraw = 0;
    scheduler_.publishedOrder.reset();
  }
  // Completions already posted belong to an older scene now and are dropped.
  ++main_.sceneGeneration;
  // The sort queue compares jobs with this copy of the generation, as in encodeGpuKeySortPass2. If
  // a job was made for generation 4 and both counters now stand at 5, it is stale on either
  // thread.
  lifecycle_.installedGeneration = main_.sceneGeneration;
  // This takes scheduler_.lock itself, so it is called after the block above has let the lock go.
  releaseSourceData();
  main_.droppedSHDuringLoadNotice = false;
  lifecycle_.isLoading = false;
  main_.hasLodTree = false;
  main_.lodCompactNodesPtr = nullptr;
  main_.splatCount = 0;
  main_.paddedSplatCount = 0;
  main_.splatBuf.reset();
  // An empty set takes the place of the old one, not null, because resetDepthIndexBuffers
  // dereferences this pointer. Jobs in flight keep the old set alive through their snapshot.
  main_.sort = std::make_shared<SortBuffers>();
  main_.lodNodesBuf.reset();
  main_.lodNodesHost.reset();
  main_.shCoefBuf.reset();
  main_.shDegree = 0;
  main_.generateSkyPipeline.reset();
}

// Drops the buffers and pipelines that sort jobs use, so it must run after those jobs and their
// GPU work have ended. A job encoded later finds the pipelines empty, marks the sort inactive and
// returns.
void SplatRenderer::releaseSortQueueState() {
  sortQueueState_.lodSelectedIndicesBuf.reset();
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.lodSelectedIndicesBytes = 0;
  }
  sortQueueState_.lodGpuLastAcceptedSelectedCount = 0;
  sortQueueState_.lodTraversal = LodTraversalBuffers{};
  pipelines_.generateKeysPipelineKey64.reset();
  pipelines_.fillPipeline.reset();
  pipelines_.lod = LodPipelines{};
  pipelines_.selection = SelectionPipelines{};
  pipelines_.keySorter.reset();
}

void SplatRenderer::releaseSourceData() {
  // A streamed scene's source stops its outstanding reads; its pages stay as they are.
  std::shared_ptr<RADPagedState> previous;
  {
    // The state is moved out under the lock, while cancelling its source and dropping the
    // reference happen after the lock is free. Neither can then hold up another thread that wants
    // the scheduler.
    const thread_safety::MutexLock lock(scheduler_.lock);
    previous = std::move(scheduler_.radPagedState);
    scheduler_.radPagedState.reset();
  }
  if (previous && previous->source) previous->source->cancel();
  ++paging_.initialRADRevealGeneration;
  paging_.initialRADRevealTargetPages = 0;
  paging_.didSignalInitialRADReveal = false;
  main_.splatFileData.reset();
}

// Gathers what a sort job needs from the current scene, so the job can go on while the main thread
// installs another. It reads main_ without a lock and so has to be called on the main thread; only
// the paged state is read under the scheduler lock.
std::shared_ptr<const SceneSnapshot> SplatRenderer::sceneSnapshot() const {
  auto scene = std::make_shared<SceneSnapshot>();
  scene->generation = main_.sceneGeneration;
  scene->splatCount = main_.splatCount;
  scene->splats = main_.splatBuf;
  scene->shCoef = main_.shCoefBuf;
  scene->lodNodes = main_.lodNodesBuf;
  scene->nodesHost = main_.lodNodesHost;
  scene->nodes = main_.lodCompactNodesPtr;
  scene->sort = main_.sort;
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scene->paged = scheduler_.radPagedState;
  }
  return scene;
}

// The caller gets its own reference, so the order stays readable after the lock is released and
// after a newer one is published.
std::shared_ptr<const PublishedOrder> SplatRenderer::publishedOrder() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  return scheduler_.publishedOrder;
}

// Copies the counters and flags into a plain value. The first half is read without the lock, so
// this belongs on the main thread.
RendererStats SplatRenderer::stats() {
  RendererStats s;
  s.splatCount = main_.splatCount;
  s.paddedSplatCount = main_.paddedSplatCount;
  s.lastInteractionTime = main_.lastInteractionTime;
  s.shDegree = main_.shDegree;
  s.hasLodTree = main_.hasLodTree;
  s.hasSkyPipeline = main_.generateSkyPipeline.has_value();
  s.isLoading = lifecycle_.isLoading;
  s.hasRunningLoad = lifecycle_.loadTask.has_value();
  s.droppedSHDuringLoadNotice = main_.droppedSHDuringLoadNotice;
  s.lastLoadError = main_.lastLoadError;
  s.startupAnimationLodSorts = main_.startupAnimationLodSortCount;
  s.isShuttingDown = lifecycle_.isShuttingDown;
  s.didReleaseResources = lifecycle_.didReleaseResources;
  // The lock is held from here to the return, so the scheduler fields below form one consistent
  // set.
  const thread_safety::MutexLock lock(scheduler_.lock);
  s.visibleCountForDraw = scheduler_.visibleCountForDraw;
  s.readBufferIndex = scheduler_.sortState.readBufferIndex;
  s.isSortActive = scheduler_.sortState.isActive;
  s.writeBufferIndex = scheduler_.sortState.writeBufferIndex;
  s.hasPendingSortReplay = scheduler_.sortRequests.hasPendingSortReplay;
  s.hasPendingSortRequest = scheduler_.sortRequests.pendingSortRequest.has_value();
  s.sortPendingOverwriteCount = scheduler_.sortRequests.sortPendingOverwriteCount;
  s.sortPendingDroppedCount = scheduler_.sortRequests.sortPendingDroppedCount;
  s.sortReplayCount = scheduler_.sortRequests.sortReplayCount;
  s.forceNextSort = scheduler_.sortGates.forceNextSort;
  s.forceNextTraverse = scheduler_.sortGates.forceNextTraverse;
  s.lastSortEyePosition = scheduler_.sortGates.lastSortEyePosition;
  return s;
}

// Raises request flags and does not sort by itself. With recut the next level-of-detail traversal
// is forced too; without it a traverse request raised earlier stays as it is.
void SplatRenderer::forceNextSort(bool recut) {
  const thread_safety::MutexLock lock(scheduler_.lock);
  scheduler_.sortGates.forceNextSort = true;
  if (recut) scheduler_.sortGates.forceNextTraverse = true;
}

bool SplatRenderer::isInitialRADRevealPending() const {
  // Checked against the resident pages on the main thread as chunks arrive; only whether a page
  // table is installed is the sort scheduler's.
  if (paging_.initialRADRevealTargetPages < 1 || paging_.didSignalInitialRADReveal) return false;
  const thread_safety::MutexLock lock(scheduler_.lock);
  return scheduler_.radPagedState != nullptr;
}

// Returns one stamp per page, copied under the lock. The list is fitted to maxPages: three stamps
// with maxPages at 5 come back with two zeros added. Without a paged scene it is empty.
std::vector<std::uint64_t> SplatRenderer::pageWriteStamps() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  if (!scheduler_.radPagedState) return {};
  std::vector<std::uint64_t> stamps = scheduler_.radPagedState->pageWriteStamps;
  stamps.resize(static_cast<std::size_t>(scheduler_.radPagedState->maxPages), 0);
  return stamps;
}

bool SplatRenderer::hasPendingPages() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  return scheduler_.radPagedState && scheduler_.radPagedState->hasPendingChunks;
}

// Blocks until the queue's work is done. A null queue counts as idle, and a failed wait is
// swallowed so that teardown can go on.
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

// The nimbrel:: prefix is needed here and in the similar wrappers below: inside the class the
// plain name finds the member, which hides the free function.
double SplatRenderer::gpuTierFactor() const { return nimbrel::gpuTierFactor(env_.gpuFamilies, env_.device); }

std::array<std::uint32_t, 5> SplatRenderer::qualityBudgets() const {
  return nimbrel::qualityBudgets(gpuTierFactor());
}

// Turns a level into a splat budget and a detail multiplier scaled by the GPU tier. The settings
// are stored before the sort is requested and the view woken, so the next frame finds the new
// values. The new interaction time marks this as user activity.
void SplatRenderer::applyQualityLevel(int level, RendererView* view) {
  const QualityLevel q = qualityLevel(level, gpuTierFactor());
  main_.settings.maxSplatBudget = q.maxSplatBudget;
  main_.settings.lodQualityMultiplier = q.lodQualityMultiplier;
  forceNextSort(false);
  unpause(view);
  main_.lastInteractionTime = env_.mediaTime();
}

// Sends a notification on a change of state only, so repeated calls with the same value stay
// silent. It is posted to the main queue, and the closure keeps the renderer alive until it has
// been sent.
void SplatRenderer::setOptimizationStateActive(bool active) {
  if (main_.isPublishingOptimizationState == active) return;
  main_.isPublishingOptimizationState = active;
  env_.postToMainQueue(
      [self = shared_from_this(), active] { self->postOptimizationStateChanged(active); });
}

void SplatRenderer::postOptimizationStateChanged(bool isActive) {
  if (!env_.postNotification) return;
  env_.postNotification({kOptimizationStateChangedNotification, this, {{"isActive", isActive}}});
}

// Does nothing when the camera reports no change. A real change asks for a new level-of-detail cut
// as well as a sort, unlike setCameraRotationMode, which asks for a sort alone.
void SplatRenderer::setSceneScale(float scale, RendererView* view) {
  if (!nimbrel::setSceneScale(main_.camera, scale)) return;
  forceNextSort(true);
  unpause(view);
  main_.lastInteractionTime = env_.mediaTime();
}

void SplatRenderer::setCameraRotationMode(CameraRotationMode mode, RendererView* view) {
  if (!nimbrel::setCameraRotationMode(main_.camera, mode)) return;
  forceNextSort(false);
  unpause(view);
  main_.lastInteractionTime = env_.mediaTime();
}

// An empty result from the camera means nothing to report. A result without modeChanged still
// reaches the callbacks but requests no sort, and the speed is reported before the mode.
void SplatRenderer::setFlyModeActive(bool active) {
  const auto change = nimbrel::setFlyModeActive(main_.camera, active);
  if (!change) return;
  if (change->modeChanged) {
    forceNextSort(false);
    main_.lastInteractionTime = env_.mediaTime();
  }
  if (main_.callbacks.onFlySpeedChanged) main_.callbacks.onFlySpeedChanged(main_.camera.flyNavigationSpeedNormalized);
  if (main_.callbacks.onFlyModeChanged) main_.callbacks.onFlyModeChanged(active);
}

// One time value serves both the camera step and the interaction stamp, so the two agree. The
// stamp moves only in frames where updateCamera returns true.
CameraPose SplatRenderer::updateCameraForFrame(const KeyState& held) {
  const double t = env_.mediaTime();
  if (updateCamera(main_.camera, held, t)) main_.lastInteractionTime = t;
  return cameraPose(main_.camera);
}

// A count below 1 leaves the present buffers in place.
void SplatRenderer::setupSortBuffers(std::int64_t count) {
  if (count < 1) return;
  // A fresh set: a job of the previous scene may still hold the old one.
  auto fresh = std::make_shared<SortBuffers>();
  // The set is filled before it is installed, so if this throws, main_.sort and paddedSplatCount
  // still describe the old buffers.
  nimbrel::setupSortBuffers(*queue_, *fresh, count, main_.settings.sortAlgorithm, pipelines_.keySorter, *env_.library);
  main_.sort = std::move(fresh);
  main_.paddedSplatCount = count;
}

void SplatRenderer::resetDepthIndexBuffers(std::int64_t count) {
  nimbrel::resetDepthIndexBuffers(*queue_, *main_.sort, count);
}

void SplatRenderer::buildSelectionPipelines() { nimbrel::buildSelectionPipelines(*env_.library, pipelines_.selection); }

// Kernels that exist are kept, so repeated calls are cheap; after releaseSortQueueState they would
// be made again.
void SplatRenderer::buildLodPipelines() {
  nimbrel::buildLodPipelines(*env_.library, pipelines_.lod);
  if (!pipelines_.generateKeysPipelineKey64) pipelines_.generateKeysPipelineKey64 = env_.library->makeKernel("generateDepthKeys64");
  if (!pipelines_.fillPipeline) pipelines_.fillPipeline = env_.library->makeKernel("extractSortedIndices");
}

// Clears the active flag when an encode step gives up. No completion will follow in that case, and
// stats would otherwise go on reporting a running sort.
void SplatRenderer::markSortInactive() {
  const thread_safety::MutexLock lock(scheduler_.lock);
  scheduler_.sortState.isActive = false;
}

// Encodes key generation and the radix passes in one go, then routes the completion. Without
// readBack the result is posted straight to the main thread; with it the order is first read on
// the sort queue. Each optional buffer and pipeline is tested before it is dereferenced, and one
// missing piece abandons the sort.
void SplatRenderer::encodeRadixSort(const SortJob& job) {
  const SceneSnapshot* scene = job.scene.get();
  const SortBuffers* sb = scene ? scene->sort.get() : nullptr;
  if (lifecycle_.isShuttingDown || !sortQueue || !scene || !scene->splats || !sb || !sb->depthIndexBuffers ||
      !sb->radixHistBuf || !sb->radixOffsetBuf || !pipelines_.lod.radix || !pipelines_.lod.genKeysRadixKernel) {
    markSortInactive();
    return;
  }
  auto& buffers = *scene->sort->depthIndexBuffers;
  compute::Buffer& write = buffers[static_cast<std::size_t>(job.writeIndex)];
  // The next of the three depth-index buffers serves as scratch, wrapping at the end: writeIndex 0
  // uses 1, and writeIndex 2 uses (2 + 1) % 3 = 0. Its previous contents are overwritten.
  compute::Buffer& scratch = buffers[static_cast<std::size_t>((job.writeIndex + 1) % 3)];
  try {
    encodeRadixDepthSort(*sortQueue, *pipelines_.lod.genKeysRadixKernel, *pipelines_.lod.radix, *scene->splats, write, scratch,
                         *scene->sort->radixHistBuf, *scene->sort->radixOffsetBuf, job.uniforms, job.count,
                         env_.recorder);
    // The job is captured by value and holds its scene snapshot, so the buffers outlive the GPU
    // work. The renderer and the sort queue are held weakly, and a completion that finds either
    // gone ends without effect.
    sortQueue->onCompletion([weak = weak_from_this(), sorts = std::weak_ptr(sortDispatchQueue_), job,
                             post = env_.postToMainQueue](bool) {
      if (!job.readBack) {
        if (auto self = weak.lock()) {
          // The strong reference is moved into the posted closure, so if it is the last one it
          // goes on the main thread.
          post([self = std::move(self), job] {
            // The generation is compared here, on the thread that changes it, so no new scene can
            // slip in between the check and the call.
            if (self->main_.sceneGeneration == job.generation) self->completeRadixSort(job.writeIndex, job.eye, job.count);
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
              if (owner->main_.sceneGeneration == job.generation) {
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

// First half of the 64-bit sort: makes the keys from the splats and sorts them into sortedKeysBuf.
// The index order and the visible count come from encodeGpuKeySortPass2, queued once the GPU has
// finished this half. The resources of both halves are checked here, before any work is encoded.
void SplatRenderer::encodeGpuKeySortPass1(const SortJob& job) {
  const SceneSnapshot* scene = job.scene.get();
  const SortBuffers* sb = scene ? scene->sort.get() : nullptr;
  if (lifecycle_.isShuttingDown || !sortQueue || !scene || !scene->splats || !sb || !sb->depthIndexBuffers || !sb->keysBuf ||
      !sb->sortedKeysBuf || !sb->visibleCountBuf || !pipelines_.keySorter || !pipelines_.generateKeysPipelineKey64 || !pipelines_.fillPipeline) {
    markSortInactive();
    return;
  }
  try {
    encodeKey64DepthSortPass1(*sortQueue, *pipelines_.generateKeysPipelineKey64, *pipelines_.keySorter, *scene->splats,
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
            // The reference goes to the main thread to be dropped. If it ended here and were the
            // last, the renderer would be destroyed on its own sort queue.
            post([last = std::move(owner)] {});
          },
          nullptr);
    });
  } catch (const std::exception&) {
    markSortInactive();
  }
}

// Second half of the 64-bit sort: writes the sorted indices into the job's depth-index buffer and
// the number of visible splats into visibleCountBuf. It must follow pass 1, whose sorted keys it
// reads.
void SplatRenderer::encodeGpuKeySortPass2(const SortJob& job) {
  // A load replaced the scene meanwhile: its sort state is the new scene's, not this job's.
  if (job.generation != lifecycle_.installedGeneration) return;
  // Pass 1 checked these too, but a shutdown may have begun between the passes and cleared the
  // pipeline. The buffers need no second look, as the job's snapshot still holds them.
  if (lifecycle_.isShuttingDown || !pipelines_.fillPipeline) {
    markSortInactive();
    return;
  }
  const std::shared_ptr<SortBuffers> buffers = job.scene->sort;
  compute::Buffer& write = (*buffers->depthIndexBuffers)[static_cast<std::size_t>(job.writeIndex)];
  try {
    encodeKey64DepthSortPass2(*sortQueue, *pipelines_.fillPipeline, write, *buffers->sortedKeysBuf,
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
                  // The count is read first because it sets how many records to read: with 1000
                  // splats of which 640 are visible, 640 records are fetched.
                  owner->sortQueue->read(*job.scene->sort->visibleCountBuf, &value, sizeof value);
                  // Stored before the records are read, so if that second read throws, the count
                  // still reaches the main thread, with null records.
                  visible = value;
                  records = owner->readOrderBack(*job.scene, job.writeIndex, value);
                } catch (const compute::ComputeError&) {
                  // Unread: the drawn count stays as it was.
                }
                post([owner = std::move(owner), job, visible, records = std::move(records)]() mutable {
                  if (owner->main_.sceneGeneration == job.generation) {
                    owner->completeGpuKeySort(job.writeIndex, job.eye, visible, std::move(records));
                  }
                });
              },
              nullptr);
        }
        return;
      }
      // Without readBack just the four-byte count is read, directly on the completion thread. The
      // strong reference keeps sortQueue alive during the read and then moves on to the main
      // thread.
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
        // An empty visible tells completeGpuKeySort that the count could not be read. Results of
        // an older scene are dropped, as in the radix path.
        post([self = std::move(self), job, visible] {
          if (self->main_.sceneGeneration == job.generation) self->completeGpuKeySort(job.writeIndex, job.eye, visible);
        });
      }
    });
  } catch (const compute::ComputeError&) {
    // Encoding failed, so the sort is given up here as in the first pass.
    markSortInactive();
  }
}

}  // namespace nimbrel
