// What joins the viewer's view to a SplatRenderer: the renderer made for a window (its main-thread
// work posted to the Qt event loop, its clock the view's), the installed scene and each published
// order read back for the GL presenter, and the frame's sort request handed to the renderer's
// sort entries with the view's camera. The frame itself never sorts: orders come from the
// renderer's sort queue and reach the presenter at the frame after they were published.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/renderer/device/gpu_records.h"
#include "app/renderer/splat_renderer.h"
#include "app/viewers/splat/splat_scene_loader.h"

namespace nimbrel {

// A renderer on the process's shader library whose main-thread work runs on the Qt event loop
// and whose media time is `mediaTime`. Gives the reason as a failure when the renderer cannot be
// made (no device, no queue, no shader library). `adjust`, when given, changes the environment
// first (tests set the machine's memory figures there).
using RendererEnvironmentAdjustment = std::function<void(RendererEnvironment&)>;

// Starts building the process's shader library as a job of the app's work (systemViewerPrograms()),
// so the first viewer does not compile it on the UI thread (call it once at start-up, on the UI
// thread, after any setShaderLibraryPath). A window opened before the build ends shows its cover
// and makes its renderer when the build's end reaches it through its mailbox: it never waits for
// the build. Starts this machine's device check (systemDeviceCheck()) too. The returned future is
// ready once the build has ended. The build must not be running when exit tears the libraries
// down (the OpenCL driver and its compiler are loaded, and so torn down, after any static of ours
// that could wait). The app's end does not wait for it (a quitting app makes no renderer): it
// leaves the build to go with the process, which it ends without exit's teardown. A program
// without that end waits on the future before it returns from main.
std::shared_future<void> prepareViewerRendererInBackground();
// The renderer for a window. Call it only once the viewers' programs are built
// (ViewerProgramsBuild::whenBuilt) and did not fail: the library's first use blocks until its
// build ends, and a build that threw leaves the library to be built again by the next use.
std::variant<std::shared_ptr<SplatRenderer>, ViewerLoadFailure> makeViewerRenderer(
    std::function<double()> mediaTime, const RendererEnvironmentAdjustment& adjust = {});
// The load failure of a window whose renderer has no shader library: `reason` is why (the
// library's load error, or what its build threw).
ViewerLoadFailure programsBuildFailure(const std::string& reason);

// The installed scene as the presenter takes it: every splat the renderer's buffer holds (with a
// LOD tree, its nodes' splats too, since the LOD cut draws them), the SH coefficients, the sky;
// its kept count is the scene's own splats (the tree's leaves).
// None when the renderer holds no splats or the read fails. A renderer that reads back for a view
// hands over the copies it read on its sort queue (once), with a streamed scene's page stamps as
// they were when read, put in `copies` when given.
struct PageCopies;
std::optional<ViewerScene> readInstalledScene(SplatRenderer& renderer, PageCopies* copies = nullptr);

// The published order: the first visibleCountForDraw records of the read buffer (the copy the
// renderer read with it, when it reads back for a view, shared rather than copied). Never null;
// empty when nothing was published.
std::shared_ptr<const std::vector<DepthIndex>> readPublishedOrder(SplatRenderer& renderer);

// A streamed scene's pages as the presenter holds them: the renderer's write stamp of each page
// when it was read. Empty for a scene read whole.
struct PageCopies {
  std::vector<std::uint64_t> stamps;
};

// The renderer's page write stamps now, read under its lock (empty for a scene read whole). Taken
// before the installed scene is read, so a page written meanwhile is read again later.
PageCopies currentPageCopies(SplatRenderer& renderer);

// A run of the renderer's splats (with their SH halves) read back for the presenter.
struct SplatRangeCopy {
  std::size_t first = 0;
  std::vector<Splat> splats;
  std::vector<std::uint16_t> sh;
};

// The pages written since `copies` was taken, read back, with `copies` brought up to date. Read
// after the order they go with: a page that order draws was written before its cut, and the
// renderer refills no page a published order draws, so a page being written meanwhile is one the
// order does not draw; its newer stamp has it read again with a later order.
std::vector<SplatRangeCopy> readWrittenPages(SplatRenderer& renderer, PageCopies& copies);

// Whether a scene the renderer has installed may be shown: a streamed scene once its first view's
// pages are resident (the renderer has signalled the reveal), any other scene at once.
bool isInstalledSceneRevealable(const SplatRenderer& renderer);

// Whether a streamed scene still waits for chunks (the frame keeps running while it does).
bool hasPendingPages(SplatRenderer& renderer);

// What the frame hands the renderer with its sort request.
struct FrameSortRequest {
  Uniforms uniforms;
  std::size_t uniformOffset = 0;
  Vec3 eye;
  double now = 0;
};

// The renderer's sort entry for the scene it holds (the LOD job with a tree and the LOD path on,
// the radix sort otherwise), with the view's camera and animation state copied in first.
void requestRendererSort(SplatRenderer& renderer, const CameraState& camera, bool isInitialAnimationComplete,
                         const FrameSortRequest& request);

// The load failure the viewer shows for a renderer's failed load: its title and message with the
// error's own text under them.
ViewerLoadFailure rendererLoadFailure(const std::string& title, const std::string& message,
                                      const std::string& errorText);

}  // namespace nimbrel
