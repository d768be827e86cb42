// SplatRenderer's scene load: the load thread, the end of a load on the main thread (finishLoad,
// reportLoadFailure) and the reveal of a paged scene.
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <string_view>

#include "app/platform/errors/platform_error.h"
#include "app/renderer/load/ksplat_scene_load.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/load/ply_scene_load.h"
#include "app/renderer/paging/rad_paged_state.h"
#include "app/renderer/paging/rad_paged_load.h"
#include "app/renderer/load/rad_scene_load.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/splat_renderer.h"
#include "app/renderer/load/sog_scene_load.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/renderer/load/spz_scene_load.h"
#include "app/tasks/work_owner.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

constexpr std::string_view kFileScheme = "file://";

bool isFileUrl(const std::string& url) {
  return url.starts_with(kFileScheme) || url.find("://") == std::string::npos;
}

std::string localPath(const std::string& url) {
  return url.starts_with(kFileScheme) ? url.substr(kFileScheme.size()) : url;
}

}  // namespace

void SplatRenderer::load(const std::string& url) {
  if (lifecycle_.isShuttingDown || lifecycle_.isLoading) return;
  applyQualityLevel(3, nullptr);
  if (lifecycle_.loadTask) lifecycle_.loadTask->cancel();
  lifecycle_.isLoading = true;
  main_.droppedSHDuringLoadNotice = false;
  main_.lastLoadError.clear();
  main_.startupAnimationLodSortCount = 0;
  // The previous load has ended (isLoading was clear), at most its thread is still returning.
  joinLoadThread();

  const tasks::CancelToken token;
  lifecycle_.loadTask = token;
  lifecycle_.loadCancel = token;
  auto services = std::make_shared<RendererLoadServices>(weak_from_this(), *queue_, *env_.library,
                                                         env_.postToMainQueue, main_.settings.tinyLodMaxCovariance, env_.recorder,
                                                         &loader_.decodeKernels);
  services->enableLodRenderingPath = main_.settings.enableLodRenderingPath;
  services->forceCpuLodBuild = main_.settings.forceCpuLodBuild;
  services->paged = main_.settings.paged;
  services->radPagedPageLimit = main_.settings.radPagedPageLimit;
  services->cancel = token;
  if (env_.memoryStatistics) services->memoryStatistics = *env_.memoryStatistics;

  // A job of the scene being replaced must not run on while this one takes over. The mark is
  // queued here, on the main thread, so a release queued by a later shutdown comes after it
  // (that release joins this load, which must not wait behind it). A release that ends the
  // renderer on the sort queue itself, ahead of the mark, opens the gate instead.
  auto sortsDrained = std::make_shared<LoadStartGate>();
  lifecycle_.loadStartGate = sortsDrained;
  sortDispatchQueue_->submit([sortsDrained] { sortsDrained->open(); }, nullptr);
  // The thread takes no owner of the renderer, so the renderer never ends on it: whoever ends the
  // renderer first cancels this load and joins its thread, which keeps `this` alive throughout.
  // Started through the owner of the app's long work, which cancels it with the rest at the quit.
  tasks::Job load{.name = "load of " + url, .cancel = token};
  load.work = [this, weak = weak_from_this(), url, token, services, sortsDrained,
               post = env_.postToMainQueue] {
    try {
      sortsDrained->wait();
      token.throwIfCancelled();
      loadScene(url, *services);
      post([weak] {
        if (const auto self = weak.lock()) self->lifecycle_.loadTask.reset();
      });
    } catch (const std::exception& error) {
      if (token.isCancelled()) {
        post([weak] {
          if (const auto self = weak.lock()) self->lifecycle_.isLoading = false;
        });
      } else {
        out() << "Error loading splats: " << error.what() << std::endl;
        const auto* platform = dynamic_cast<const PlatformError*>(&error);
        const bool network =
            isNetworkLoadFailure(isFileUrl(url), platform && platform->domain() == "HTTP",
                                 platform ? platform->domain() : "", platform ? platform->code() : 0);
        post([weak, network, what = std::string(error.what()),
              domain = platform ? platform->domain() : std::string(), code = platform ? platform->code() : 0] {
          const auto self = weak.lock();
          if (!self) return;
          self->main_.lastLoadError = what;
          self->reportLoadFailure(network, domain, code);
          self->lifecycle_.loadTask.reset();
        });
      }
    }
  };
  lifecycle_.loadThread = std::thread(tasks::appWork().adopt(std::move(load)));
}

void SplatRenderer::loadScene(const std::string& url, RendererLoadServices& services) {
  waitForQueueIdle(sortQueue.get());

  const bool fileUrl = isFileUrl(url);
  const std::string path = fileUrl ? localPath(url) : url;
  const SplatFileKind kind = sceneLoadKind(path, fileUrl);
  switch (kind) {
    case SplatFileKind::ksplat:
      loadKSplat(services, path);
      return;
    case SplatFileKind::ply:
      loadPLY(services, path);
      return;
    case SplatFileKind::spz:
      loadSPZ(services, path);
      return;
    case SplatFileKind::sog:
      loadSOG(services, path);
      return;
    case SplatFileKind::rad: {
      // A reveal signal of an earlier streamed scene must not reach the scene that replaces it.
      env_.postToMainQueue([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->startInitialRADReveal(0);
      });
      RADLoadOptions options;
      options.cancel = &services.cancel;
      options.setupPagedRAD = [&services](std::shared_ptr<RADChunkSource> source, const RADMetadataRead& metadata) {
        return setupPagedRAD(services, std::move(source), metadata);
      };
      loadRAD(services, path, options);
      return;
    }
    case SplatFileKind::splat:
    case SplatFileKind::unsupported: {
      SplatLoadOptions options;
      options.log = env_.out;
      loadSplatRecords(services, path, options);
      return;
    }
    default:
      throw PlatformError("SplatRenderer", 6, "Unsupported file format");
  }
}

void SplatRenderer::joinLoadThread() {
  // Never called on the load thread: it holds no owner of the renderer, so no release runs there.
  if (lifecycle_.loadStartGate) lifecycle_.loadStartGate->open();
  if (lifecycle_.loadThread.joinable()) lifecycle_.loadThread.join();
}

void LoadStartGate::open() {
  {
    const std::lock_guard lock(mutex);
    isOpen = true;
  }
  opened.notify_all();
}

void LoadStartGate::wait() {
  std::unique_lock lock(mutex);
  opened.wait(lock, [this] { return isOpen; });
}

void SplatRenderer::finishLoad(LoadedScene scene) {
  // A window closed during the load: the release has run or is about to, and must not find new
  // buffers made after it.
  if (lifecycle_.isShuttingDown) return;
  // A streamed tree links to chunks not yet resident: the paged cut checks every link instead.
  if (!scene.radPaged) keepLodTreeOnlyIfValid(scene);
  main_.droppedSHDuringLoadNotice = scene.droppedSH;
  if (scene.nonFiniteSplats > 0) notifySplatsLeftOut(scene.nonFiniteSplats, scene.radPaged != nullptr);

  // The scene replaces the previous one as a whole.
  const auto shared = [](std::optional<compute::Buffer> buffer) {
    return buffer ? std::make_shared<compute::Buffer>(std::move(*buffer)) : nullptr;
  };
  main_.splatBuf = shared(takeDeviceBuffer(scene.splatBuf));
  main_.shCoefBuf = scene.shCoefBuf ? shared(takeDeviceBuffer(scene.shCoefBuf)) : nullptr;
  main_.shDegree = main_.shCoefBuf ? scene.shDegree : 0;
  main_.hasLodTree = scene.hasLodTree;
  main_.lodNodesBuf = scene.hasLodTree && scene.lodNodesBuf ? shared(takeDeviceBuffer(scene.lodNodesBuf)) : nullptr;
  main_.lodNodesHost = scene.hasLodTree ? scene.lodNodesBuf : nullptr;
  main_.lodCompactNodesPtr = scene.hasLodTree ? scene.lodCompactNodesPtr : nullptr;
  main_.splatCount = main_.splatBuf ? scene.splatCount : 0;
  main_.camera.isOpenCV = false;
  main_.camera.sceneScale = main_.camera.initialSceneScale;
  // The sort queue's cut state starts afresh at this scene's first job.
  ++main_.sceneGeneration;
  lifecycle_.installedGeneration = main_.sceneGeneration;

  SceneInstallInputs inputs{main_.sceneGeneration, main_.splatBuf, main_.splatCount, main_.settings.sortAlgorithm};
  if (main_.settings.readsBackForView) {
    // The sky and the sort buffers of a large scene would hold the UI thread for a second or
    // more: a view's renderer makes them on its sort queue (with a sky kernel of the job's own,
    // since the main thread's is released at shutdown) and installs the rest when they are there.
    sortDispatchQueue_->submit(
        [weak = weak_from_this(), inputs = std::move(inputs), paged = std::move(scene.radPaged),
         withSky = main_.generateSkyPipeline.has_value()] {
          const auto self = weak.lock();
          if (!self || self->lifecycle_.isShuttingDown) return;
          std::optional<compute::Kernel> sky = withSky ? self->env_.library->makeKernel("generateSkyTexture") : std::nullopt;
          auto prep = std::make_shared<SceneInstallPrep>(prepareSceneInstall(
              *self->queue_, sky ? &*sky : nullptr, skyTexWidth, skyTexHeight, inputs, self->pipelines_.keySorter,
              *self->env_.library, self->out()));
          self->env_.postToMainQueue([self, prep = std::move(prep), paged = std::move(paged)] {
            if (self->lifecycle_.isShuttingDown || prep->generation != self->main_.sceneGeneration) return;
            self->installPreparedScene(std::move(*prep), paged);
          });
        },
        nullptr);
    return;
  }
  installPreparedScene(prepareSceneInstall(*queue_, main_.generateSkyPipeline ? &*main_.generateSkyPipeline : nullptr, skyTexWidth,
                                           skyTexHeight, inputs, pipelines_.keySorter, *env_.library, out()),
                       scene.radPaged);
}

void SplatRenderer::installPreparedScene(SceneInstallPrep prep, const std::shared_ptr<RADPagedState>& paged) {
  if (prep.sky) {
    main_.skyTexture = std::move(prep.sky);
  } else {
    out() << "Failed to generate sky texture." << std::endl;
  }

  const std::int64_t n = main_.splatCount;
  main_.paddedSplatCount = n;
  const CameraRotationMode wanted = sceneCameraMode(n);
  if (wanted != main_.camera.cameraRotationMode) {
    nimbrel::setCameraRotationMode(main_.camera, wanted);
    forceNextSort(false);
  }
  if (n >= 1) main_.sort = std::move(prep.sort);

  const std::int64_t visible = initialVisibleCount(n, main_.settings.enableLodRenderingPath, main_.hasLodTree);
  main_.sort->visibleCountBuf.reset();
  try {
    main_.sort->visibleCountBuf = makeReadyBuffer(queue_->context(), 4);
    const auto count = static_cast<std::uint32_t>(std::min<std::int64_t>(visible, UINT32_MAX));
    queue_->write(*main_.sort->visibleCountBuf, &count, sizeof count);
  } catch (const compute::ComputeError&) {
    main_.sort->visibleCountBuf.reset();
  }
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.sortState = SortState{};
    scheduler_.visibleCountForDraw = visible;
    republishOrderLocked();
    scheduler_.sortRequests.pendingSortRequest.reset();
    scheduler_.sortRequests.hasPendingSortReplay = false;
    scheduler_.sortGates.forceNextTraverse = false;
  }
  main_.lodPredictor.lastSampleTime = 0;
  main_.lodPredictor.lastSample = {};
  main_.lodPredictor.velocity = {};

  if (main_.settings.enableLodRenderingPath && main_.hasLodTree) {
    forceNextSort(false);
    try {
      buildLodPipelines();
    } catch (const std::exception& error) {
      out() << "Failed to build LOD pipelines: " << error.what() << std::endl;
    }
  } else if (main_.settings.sortAlgorithm == SortAlgorithm::radix && (!pipelines_.lod.genKeysRadixKernel || !pipelines_.lod.radix)) {
    try {
      buildLodPipelines();
    } catch (const std::exception& error) {
      out() << "Failed to build radix pipelines for direct mode: " << error.what() << std::endl;
    }
  }
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    scheduler_.sortGates.lastSortTime = 0;
    scheduler_.sortGates.lastTraverseTime = 0;
  }
  installPagedScene(paged);
  lifecycle_.isLoading = false;
  main_.sceneCopy.reset();
  if (main_.settings.readsBackForView) {
    // The view's copies of the scene and of its first order are read on the sort queue, ahead
    // of any job of this scene; the load completes on the main thread once they are there.
    int readIndex = 0;
    {
      const thread_safety::MutexLock lock(scheduler_.lock);
      readIndex = scheduler_.sortState.readBufferIndex;
    }
    sortDispatchQueue_->submit(
        [weak = weak_from_this(), snapshot = sceneSnapshot(), readIndex, visible] {
          if (const auto self = weak.lock()) self->readSceneBackForView(snapshot, readIndex, visible);
        },
        nullptr);
    return;
  }
  if (main_.callbacks.onLoadComplete) main_.callbacks.onLoadComplete();
}

void SplatRenderer::readSceneBackForView(const std::shared_ptr<const SceneSnapshot>& scene, int readIndex,
                                         std::int64_t visibleCount) {
  auto copy = std::make_shared<SceneHostCopy>();
  copy->generation = scene->generation;
  if (scene->paged) {
    // Stamps first: a page written after them is read again with a later order.
    const thread_safety::MutexLock lock(scheduler_.lock);
    copy->pageStamps = scene->paged->pageWriteStamps;
    copy->pageStamps.resize(static_cast<std::size_t>(scene->paged->maxPages), 0);
  }
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(scene->splatCount, 0));
  if (!lifecycle_.isShuttingDown && queue_ && scene->splats && count > 0 && scene->splats->size() >= count * sizeof(Splat)) {
    try {
      // The load's own queue: its passes that wrote these buffers have run before the read.
      copy->splats.resize(count);
      queue_->read(*scene->splats, copy->splats.data(), count * sizeof(Splat));
      if (scene->shCoef) {
        copy->sh.resize(scene->shCoef->size() / 2);
        queue_->read(*scene->shCoef, copy->sh.data(), copy->sh.size() * 2);
      }
      copy->ok = true;
    } catch (const compute::ComputeError&) {
      copy->splats.clear();
      copy->sh.clear();
    }
  }
  auto order = readOrderBack(*scene, readIndex, visibleCount);
  env_.postToMainQueue([self = shared_from_this(), copy = std::move(copy), order = std::move(order),
                        readIndex]() mutable { self->deliverSceneCopy(std::move(copy), std::move(order), readIndex); });
}

void SplatRenderer::deliverSceneCopy(std::shared_ptr<SceneHostCopy> copy,
                                     std::shared_ptr<const std::vector<DepthIndex>> order, int readIndex) {
  if (lifecycle_.isShuttingDown || copy->generation != main_.sceneGeneration) return;
  main_.sceneCopy = copy;
  {
    // The first order, unless a sort published another meanwhile.
    const thread_safety::MutexLock lock(scheduler_.lock);
    const std::shared_ptr<const PublishedOrder> published = scheduler_.publishedOrder;
    if (order && published && !published->records && published->generation == copy->generation &&
        published->bufferIndex == readIndex && published->count == static_cast<std::int64_t>(order->size())) {
      republishOrderLocked(std::move(order));
    }
  }
  if (main_.callbacks.onLoadComplete) main_.callbacks.onLoadComplete();
}

void SplatRenderer::reportLoadFailure(bool isNetwork, const std::string& errorDomain, int errorCode) {
  lifecycle_.isLoading = false;
  const LoadFailureText text = loadFailureText(isNetwork, errorDomain, errorCode);
  if (main_.callbacks.onLoadFailed) main_.callbacks.onLoadFailed(std::string(text.title), std::string(text.message));
}

void SplatRenderer::notifySceneCapped(std::int64_t fullCount, std::int64_t keptCount) {
  if (main_.callbacks.onSceneCapped) main_.callbacks.onSceneCapped(fullCount, keptCount);
}

void SplatRenderer::notifySplatsLeftOut(std::int64_t count, bool streamed) {
  out() << "Left out " << count << (count == 1 ? " splat" : " splats") << " with values that are not finite"
        << (streamed ? " in the chunks read so far" : "") << "." << std::endl;
  if (main_.callbacks.onSplatsLeftOut) main_.callbacks.onSplatsLeftOut(count, streamed);
}

void SplatRenderer::startInitialRADReveal(int chunkCount) {
  ++paging_.initialRADRevealGeneration;
  paging_.initialRADRevealTargetPages = std::min(chunkCount, initialRADRevealPageTarget);
  paging_.didSignalInitialRADReveal = false;
}

void SplatRenderer::checkInitialRADReveal(std::span<const std::int32_t> chunkToPage) {
  if (paging_.initialRADRevealTargetPages < 1 || paging_.didSignalInitialRADReveal) return;
  if (!isInitialRADRevealReached(paging_.initialRADRevealTargetPages, chunkToPage)) return;
  paging_.didSignalInitialRADReveal = true;
  const std::uint64_t generation = paging_.initialRADRevealGeneration;
  env_.postToMainQueue([weak = weak_from_this(), generation] {
    if (const auto self = weak.lock()) self->deliverInitialRADReveal(generation);
  });
}

void SplatRenderer::deliverInitialRADReveal(std::uint64_t generation) {
  if (lifecycle_.isShuttingDown || generation != paging_.initialRADRevealGeneration) return;
  if (main_.callbacks.onInitialRADRevealReady) main_.callbacks.onInitialRADRevealReady();
}

}  // namespace nimbrel
