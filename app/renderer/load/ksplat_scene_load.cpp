/*
 * Builds the whole scene in a local LoadedScene on the calling thread and gives it to the renderer
 * in the last posted task. An exception on the way, including one from the cancellation checks
 * between the heavy steps, therefore discards the partial scene.
 */
#include "app/renderer/load/ksplat_scene_load.h"

#include <thread>

#include "app/formats/file_bytes.h"
#include "app/formats/ksplat.h"
#include "app/formats/ksplat_sections.h"
#include "app/renderer/load/loaded_scene.h"

namespace nimbrel {

namespace {

constexpr float kTinyLodBase = 1.5f;

}  // namespace

void sleepOnLoadTask(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

void loadKSplat(SplatRendererServices& renderer, const std::string& path,
                const KSplatLoadOptions& options) {
  const FileBytes file(path, ksplatDeclaredBytes);
  renderer.throwIfCancelled();
  const auto bytes = file.bytes();
  const KSplatHeader header = parseKSplatHeader(bytes);

  LoadedScene scene;
  const std::int64_t fileCount = header.splatCount;
  std::int64_t cap = renderer.maxSplatsForAvailableMemory(fileCount, 0);
  if (cap < fileCount) {
    renderer.postToMainQueue(
        [&renderer, fileCount, cap] { renderer.notifySceneCapped(fileCount, cap); });
    options.wait(kKSplatCappedNoticeWait);
    scene.cap = SceneCap{fileCount, cap};
  } else {
    // The memory limit can exceed the file's count, and cap sizes the decode and SH packing below:
    // 5 splats with room for 8 gives 5.
    cap = fileCount;
  }

  KSplatDecoded decoded = decodeKSplat(bytes, header, cap);
  renderer.throwIfCancelled();
  scene.splatBuf = renderer.makeBuffer(std::as_bytes(std::span(decoded.splats)));
  if (!scene.splatBuf) throw ksplatError(9, "Failed to create KSplat output buffer");
  scene.splatCount = cap;
  if (decoded.shDegree >= 1) {
    scene.shCoefBuf =
        renderer.packSHCoefficients(decoded.shDegree, decoded.shCoefficients, cap, false);
    if (scene.shCoefBuf) scene.shDegree = decoded.shDegree;
  }

  // Without the LOD path the scene's LOD fields stay empty.
  if (renderer.enableLodRenderingPath) {
    renderer.throwIfCancelled();
    // Forcing the CPU build skips the GPU call altogether; otherwise a false result from the GPU
    // falls back to the CPU.
    if (renderer.forceCpuLodBuild || !renderer.buildLodTreeGpu(scene)) {
      renderer.throwIfCancelled();
      renderer.buildTinyLodCpu(scene, kTinyLodBase);
    }
  }

  renderer.throwIfCancelled();
  // The task owns the scene until it runs, but holds renderer by reference, so the renderer must
  // outlive the queue.
  renderer.postToMainQueue(
      [&renderer, scene = std::move(scene)]() mutable { renderer.finishLoad(std::move(scene)); });
}

}  // namespace nimbrel
