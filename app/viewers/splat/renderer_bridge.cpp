#include "app/viewers/splat/renderer_bridge.h"


#include <algorithm>
#include <future>
#include <memory>

#include "app/renderer/paging/rad_paged_state.h"
#include "app/shaders/shader_library.h"
#include "app/ui-thread/ui_thread.h"
#include "app/viewers/splat/device_compatibility.h"
#include "app/viewers/splat/viewer_programs.h"
#include "platform/compute/error.h"

namespace nimbrel {

std::shared_future<void> prepareViewerRendererInBackground() {
  systemDeviceCheck();
  return systemViewerPrograms().ended();
}

std::variant<std::shared_ptr<SplatRenderer>, ViewerLoadFailure> makeViewerRenderer(
    std::function<double()> mediaTime, const RendererEnvironmentAdjustment& adjust) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.isLoaded()) return programsBuildFailure(library.loadError());
  RendererEnvironment env = defaultRendererEnvironment([](std::function<void()> work) {
    // Work posted after the application is gone has nowhere to run: its mailbox is closed.
    uithread::Mailbox::application()->post(std::move(work));
  });
  env.mediaTime = std::move(mediaTime);
  if (adjust) adjust(env);
  try {
    std::shared_ptr<SplatRenderer> renderer = SplatRenderer::create(std::move(env));
    // The view draws from host copies the renderer reads on its own threads.
    renderer->settings().readsBackForView = true;
    return renderer;
  } catch (const std::exception& error) {
    return rendererLoadFailure("Load Failed", "Format not supported.", error.what());
  }
}

ViewerLoadFailure programsBuildFailure(const std::string& reason) {
  return rendererLoadFailure("Load Failed", "Format not supported.", "no shader library: " + reason);
}

namespace {

// The installed scene read from the device on this thread (a renderer not reading back for a view).
bool readSceneFromDevice(SplatRenderer& renderer, const SceneSnapshot& installed, int shDegree, ViewerScene& scene) {
  try {
    const auto count = static_cast<std::size_t>(installed.splatCount);
    if (installed.splats->size() < count * sizeof(Splat)) return false;
    scene.splats.resize(count);
    renderer.commandQueue().read(*installed.splats, scene.splats.data(), count * sizeof(Splat));
    if (shDegree > 0 && installed.shCoef) {
      scene.sh.resize(installed.shCoef->size() / 2);
      renderer.commandQueue().read(*installed.shCoef, scene.sh.data(), scene.sh.size() * 2);
      scene.shDegree = shDegree;
    }
  } catch (const compute::ComputeError&) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<ViewerScene> readInstalledScene(SplatRenderer& renderer, PageCopies* copies) {
  const std::shared_ptr<const SceneSnapshot> installed = renderer.sceneSnapshot();
  if (!installed->splats || installed->splatCount < 1) return std::nullopt;
  const RendererStats stats = renderer.stats();
  ViewerScene scene;
  if (renderer.settings().readsBackForView) {
    // Read on the renderer's sort queue before the load completed; taken, not copied.
    const std::shared_ptr<SceneHostCopy> copy = renderer.takeInstalledSceneCopy();
    if (!copy || !copy->ok || copy->splats.size() != static_cast<std::size_t>(installed->splatCount)) {
      return std::nullopt;
    }
    scene.splats = std::move(copy->splats);
    if (stats.shDegree > 0 && !copy->sh.empty()) {
      scene.sh = std::move(copy->sh);
      scene.shDegree = stats.shDegree;
    }
    if (copies) copies->stamps = std::move(copy->pageStamps);
  } else if (!readSceneFromDevice(renderer, *installed, stats.shDegree, scene)) {
    return std::nullopt;
  }
  scene.sky = renderer.skyTexture();
  // A LOD tree's nodes are splats too; the scene's own are its leaves. A streamed scene's leaves
  // are mostly not read yet: its count is the file's records.
  std::int64_t leaves = installed->splatCount;
  if (installed->paged) {
    leaves = installed->paged->meta.count;
  } else if (stats.hasLodTree && installed->nodes) {
    leaves = 0;
    for (std::int64_t i = 0; i < installed->splatCount; ++i) leaves += installed->nodes[i].childCount == 0;
  }
  scene.keptCount = leaves;
  scene.fileCount = leaves;
  scene.droppedSH = stats.droppedSHDuringLoadNotice;
  return scene;
}

std::shared_ptr<const std::vector<DepthIndex>> readPublishedOrder(SplatRenderer& renderer) {
  // One record: the buffer, its index and its count belong to the same publication.
  const std::shared_ptr<const PublishedOrder> published = renderer.publishedOrder();
  // Read on the renderer's sort queue when it reads back for a view; shared as it stands.
  if (published && published->records) return published->records;
  const auto none = std::make_shared<const std::vector<DepthIndex>>();
  if (!published || !published->buffers || !published->buffers->depthIndexBuffers || published->count < 1) {
    return none;
  }
  const compute::Buffer& buffer = (*published->buffers->depthIndexBuffers)[static_cast<std::size_t>(published->bufferIndex)];
  const std::size_t count = std::min(static_cast<std::size_t>(published->count), buffer.size() / sizeof(DepthIndex));
  auto order = std::make_shared<std::vector<DepthIndex>>(count);
  try {
    // The sort that wrote this buffer has completed; the next one writes another.
    renderer.commandQueue().read(buffer, order->data(), count * sizeof(DepthIndex));
  } catch (const compute::ComputeError&) {
    return none;
  }
  return order;
}

PageCopies currentPageCopies(SplatRenderer& renderer) {
  PageCopies copies;
  copies.stamps = renderer.pageWriteStamps();
  return copies;
}

std::vector<SplatRangeCopy> readWrittenPages(SplatRenderer& renderer, PageCopies& copies) {
  const PageCopies now = currentPageCopies(renderer);
  const std::shared_ptr<const SceneSnapshot> installed = renderer.sceneSnapshot();
  if (now.stamps.empty() || !installed->splats || installed->splatCount < 1) return {};
  copies.stamps.resize(now.stamps.size(), 0);
  const auto bufferSplats = static_cast<std::size_t>(installed->splatCount);
  const std::size_t halvesPerSplat =
      renderer.stats().shDegree > 0 && installed->shCoef ? installed->shCoef->size() / 2 / bufferSplats : 0;
  std::vector<SplatRangeCopy> pages;
  for (std::size_t page = 0; page < now.stamps.size(); ++page) {
    if (now.stamps[page] == copies.stamps[page]) continue;
    SplatRangeCopy copy;
    copy.first = page * static_cast<std::size_t>(kRADPageSplats);
    if (copy.first >= bufferSplats) break;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(kRADPageSplats), bufferSplats - copy.first);
    try {
      copy.splats.resize(count);
      renderer.commandQueue().read(*installed->splats, copy.splats.data(), count * sizeof(Splat),
                                   copy.first * sizeof(Splat));
      if (halvesPerSplat > 0) {
        copy.sh.resize(count * halvesPerSplat);
        renderer.commandQueue().read(*installed->shCoef, copy.sh.data(), copy.sh.size() * 2,
                                     copy.first * halvesPerSplat * 2);
      }
    } catch (const compute::ComputeError&) {
      continue;  // left at its old stamp: read again with the next order
    }
    copies.stamps[page] = now.stamps[page];
    pages.push_back(std::move(copy));
  }
  return pages;
}

bool isInstalledSceneRevealable(const SplatRenderer& renderer) {
  // The renderer checks its resident pages against the reveal target on the main thread, as
  // chunks arrive; its answer needs no read of the page table the sort queue writes.
  return !renderer.isInitialRADRevealPending();
}

bool hasPendingPages(SplatRenderer& renderer) { return renderer.hasPendingPages(); }

void requestRendererSort(SplatRenderer& renderer, const CameraState& camera, bool isInitialAnimationComplete,
                         const FrameSortRequest& request) {
  renderer.camera() = camera;
  renderer.setInitialAnimationComplete(isInitialAnimationComplete);
  renderer.requestSort(request.uniforms, request.eye, request.now,
                       static_cast<std::int64_t>(request.uniformOffset), false);
}

ViewerLoadFailure rendererLoadFailure(const std::string& title, const std::string& message,
                                      const std::string& errorText) {
  ViewerLoadFailure failure;
  failure.title = title;
  failure.message = message;
  failure.detail = errorText;
  return failure;
}

}  // namespace nimbrel
