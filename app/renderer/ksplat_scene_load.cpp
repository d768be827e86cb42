/*
 * Loads a KSplat file in one run: parse, cap the splat count to memory, decode, make buffers,
 * install them, then build or clear the LOD tree. Scene fields are assigned only after the splat
 * buffer exists, so a failed decode throws before them. Posted work captures the renderer by
 * reference, so the renderer must outlive it.
 */
#include "app/renderer/ksplat_scene_load.h"

#include <thread>

#include "app/formats/ksplat.h"
#include "app/formats/mapped_file.h"

namespace nimbrel {

namespace {

constexpr float kTinyLodBase = 1.5f;

}  // namespace

void sleepOnLoadTask(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

void loadKSplat(SplatRendererServices& renderer, const std::string& path,
                const KSplatLoadOptions& options) {
  const MappedFile file(path);
  const auto bytes = file.bytes();
  const KSplatHeader header = parseKSplatHeader(bytes);

  const std::int64_t fileCount = header.splatCount;
  std::int64_t cap = renderer.maxSplatsForAvailableMemory(fileCount, 0);
  if (cap < fileCount) {
    renderer.postToMainQueue([&renderer, fileCount, cap] {
      if (renderer.onSceneCapped) renderer.onSceneCapped(fileCount, cap);
    });
    options.wait(kKSplatCappedNoticeWait);
  } else {
    // From here cap is the scene's splat count: 1,000 splats with room for 5,000 give 1,000.
    cap = fileCount;
  }

  KSplatDecoded decoded = decodeKSplat(bytes, header, cap);
  auto splatBuf = renderer.makeBuffer(std::as_bytes(std::span(decoded.splats)));
  if (!splatBuf) throw ksplatError(9, "Failed to create KSplat output buffer");

  std::shared_ptr<GpuBuffer> shBuf;
  int installedDegree = 0;
  if (decoded.shDegree >= 1) {
    shBuf = renderer.packSHCoefficients(decoded.shDegree, decoded.shCoefficients, cap, false);
    // A null SH buffer is no error: the degree stays 0, matching the missing coefficients.
    if (shBuf) installedDegree = decoded.shDegree;
  }

  renderer.splatCount = cap;
  renderer.splatBuf = std::move(splatBuf);
  renderer.shDegree = installedDegree;
  renderer.shCoefBuf = std::move(shBuf);

  if (renderer.enableLodRenderingPath) {
    // Forcing the CPU build skips the GPU attempt; otherwise the CPU build runs only when the GPU
    // one returns false.
    if (renderer.forceCpuLodBuild || !renderer.buildLodTreeGpu()) {
      renderer.buildTinyLodCpu(kTinyLodBase);
    }
  } else {
    // Clears an earlier scene's tree, whose nodes would not match the new splats.
    renderer.hasLodTree = false;
    renderer.lodNodesBuf = nullptr;
    renderer.lodCompactNodesPtr = nullptr;
  }

  renderer.postToMainQueue([&renderer, cap] { renderer.finishLoad(cap); });
}

}  // namespace nimbrel
