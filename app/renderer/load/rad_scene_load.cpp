/*
 * Turns a RAD file or URL into a LoadedScene on the load task. The metadata is read first and
 * decides everything after it: an empty file fails at once, a paged scene comes from the caller's
 * hook, and otherwise a plan fixes how many splats are decoded. Results reach the renderer's main
 * thread through posted closures, so a throw before the last post leaves the current scene alone.
 */
#include "app/renderer/load/rad_scene_load.h"

#include <algorithm>
#include <span>
#include <utility>

#include "app/rad/open_rad_source.h"
#include "app/rad/rad_errors.h"
#include "app/renderer/load/ksplat_scene_load.h"
#include "app/renderer/load/memory_cap.h"
#include "app/renderer/load/rad_source_decode.h"
#include "app/renderer/load/splat_scene_load.h"

namespace nimbrel {

namespace {

constexpr float kTinyLodBase = 1.5f;

// The closure is mutable so that it can move the scene out, which means it may run once only. It
// holds the renderer by reference, so the renderer must outlive the queued task.
void postFinishLoad(SplatRendererServices& renderer, LoadedScene scene) {
  renderer.postToMainQueue(
      [&renderer, scene = std::move(scene)]() mutable { renderer.finishLoad(std::move(scene)); });
}

}  // namespace

RADLoadRoad radLoadRoad(bool enableLodRenderingPath, bool paged, bool fileHasLodTree) {
  return enableLodRenderingPath && paged && fileHasLodTree ? RADLoadRoad::paged : RADLoadRoad::wholeFile;
}

// With 700 splats and a cap of 300, kept is 300, cap is {700, 300} and the file's tree is refused.
// With a cap of exactly 700 nothing is cut and the tree may be used.
RADWholeFilePlan planRADWholeFileLoad(std::int64_t fileCount, std::uint64_t physicalMemoryBytes,
                                      bool enableLodRenderingPath) {
  const std::int64_t cap = radSplatCap(physicalMemoryBytes);
  RADWholeFilePlan plan;
  plan.kept = std::min(fileCount, cap);
  if (plan.kept < fileCount) plan.cap = SceneCap{fileCount, plan.kept};
  // The file's tree describes the whole file: a cut scene gets a tree built from what it kept.
  plan.useFileTree = enableLodRenderingPath && fileCount <= cap;
  return plan;
}

std::shared_ptr<RADChunkSource> openRADSceneSource(const std::string& pathOrUrl,
                                                   const HttpRADChunkSourceOptions& http) {
  if (pathOrUrl.find("://") == std::string::npos) return std::make_shared<LocalFileRADChunkSource>(pathOrUrl);
  return openRADSource(pathOrUrl, http);
}

void loadRAD(SplatRendererServices& renderer, const std::string& pathOrUrl, const RADLoadOptions& options) {
  const std::shared_ptr<RADChunkSource> source =
      options.openSource ? options.openSource(pathOrUrl) : openRADSceneSource(pathOrUrl, options.http);
  const RADMetadataRead metadata = readRADMetadata(*source);
  const std::int64_t fileCount = metadata.meta.count;
  if (fileCount <= 0) throw radError(RADErrorCode::noPoints, "RAD: no points");

  // When the hook returns none, control falls through to the whole-file road with the same source
  // and metadata, so nothing is reopened.
  if (radLoadRoad(renderer.enableLodRenderingPath, renderer.paged, metadata.meta.lodTree) == RADLoadRoad::paged &&
      options.setupPagedRAD) {
    if (std::optional<LoadedScene> paged = options.setupPagedRAD(source, metadata)) {
      postFinishLoad(renderer, std::move(*paged));
      return;
    }
  }

  const RADWholeFilePlan plan = planRADWholeFileLoad(fileCount, renderer.memoryStatistics.physicalMemoryBytes(),
                                                     renderer.enableLodRenderingPath);
  const std::int64_t kept = plan.kept;
  LoadedScene scene;
  if (plan.cap) {
    // The figures are copied into the closure because plan may be gone by the time the main thread
    // runs it.
    renderer.postToMainQueue([&renderer, cap = *plan.cap] { renderer.notifySceneCapped(cap.fileCount, cap.keptCount); });
    (options.wait ? options.wait : sleepOnLoadTask)(kRADCappedNoticeWait);
    scene.cap = plan.cap;
  }
  // A scene with no splat in memory would load as an empty view that claims success.
  if (kept < 1) throw radError(RADErrorCode::noPoints, "RAD: no points");

  RADDecodedScene decoded = decodeRADScene(*source, metadata, kept, plan.useFileTree, options.cancel);

  scene.splatBuf = renderer.makeBuffer(std::as_bytes(std::span(decoded.splats)));
  if (!scene.splatBuf) throw radError(RADErrorCode::outputBufferFailed, "Failed to create RAD output buffer");
  scene.splatCount = kept;
  scene.nonFiniteSplats = decoded.nonFiniteSplats;
  decoded.splats = {};
  // The degree is set only once the packed buffer exists; if packing yields none, the scene still
  // loads, without SH.
  if (decoded.shDegree >= 1 && decoded.shCoefficients) {
    scene.shCoefBuf = renderer.packSHCoefficients(decoded.shDegree, *decoded.shCoefficients, kept, false);
    if (scene.shCoefBuf) scene.shDegree = decoded.shDegree;
  }

  if (renderer.enableLodRenderingPath) {
    if (decoded.lodNodes) {
      // The node pointer looks into the buffer's own bytes, so scene keeps both together. A
      // missing buffer or null host bytes leaves hasLodTree false, and the build below takes over.
      if (auto nodes = renderer.makeBuffer(std::as_bytes(std::span(*decoded.lodNodes)))) {
        scene.lodCompactNodesPtr = reinterpret_cast<const CompactLodNode*>(nodes->hostBytes());
        scene.lodNodesBuf = std::move(nodes);
        scene.hasLodTree = scene.lodCompactNodesPtr != nullptr;
      }
    }
    if (!scene.hasLodTree) {
      clearLodTree(scene);
      if (renderer.forceCpuLodBuild || !renderer.buildLodTreeGpu(scene)) renderer.buildTinyLodCpu(scene, kTinyLodBase);
      dropSHNotFollowingTree(scene);
    }
  }
  postFinishLoad(renderer, std::move(scene));
}

}  // namespace nimbrel
