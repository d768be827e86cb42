/*
 * Turns a decoded scene into one with a LOD tree by reading its buffers back to the CPU, running a
 * builder over them and swapping the result into the scene. The native builder goes first; a
 * fallback, fed by device leaf records or the CPU copy, steps in when the native one cannot run,
 * fails for certain reasons or yields nothing installable. The builder's output belongs to this
 * code and is freed once install has had its turn. The scene is only rewritten after the new
 * buffers exist, so a failed install leaves it usable for the next attempt.
 */
#include "app/renderer/lod/tiny_lod_install.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/cpu-lod/tiny_lod_tree.h"
#include "app/splat/tiny_lod_leaf_layout.h"

namespace nimbrel {

namespace {

// Moves a filled result into device buffers and the scene; false (scene untouched) when a buffer
// cannot be made.
bool install(SplatRendererServices& renderer, LoadedScene& scene, const TinyLodOutput& out) {
  if (out.count == 0 || !out.splats || !out.nodes) return false;
  auto splats = renderer.makeBuffer({static_cast<const std::byte*>(out.splats), out.splat_bytes});
  // A node takes 16 bytes; an SH coefficient below is a half of 2 bytes.
  auto nodes = renderer.makeBuffer({static_cast<const std::byte*>(out.nodes), out.node_count * 16});
  std::shared_ptr<GpuBuffer> sh;
  if (out.sh_count > 0) sh = renderer.makeBuffer({reinterpret_cast<const std::byte*>(out.sh), out.sh_count * 2});
  // Nodes must also be readable by the host, because the scene keeps a raw pointer into them.
  // These checks have to stay ahead of the first write to the scene.
  if (!splats || !nodes || (out.sh_count > 0 && !sh) || !nodes->hostBytes()) return false;
  if (sh) scene.shCoefBuf = std::move(sh);
  scene.splatBuf = std::move(splats);
  scene.splatCount = static_cast<std::int64_t>(out.count);
  // Taken before the move below, which empties nodes; the pointer stays good as long as the scene
  // holds lodNodesBuf.
  scene.lodCompactNodesPtr = reinterpret_cast<const CompactLodNode*>(nodes->hostBytes());
  scene.lodNodesBuf = std::move(nodes);
  scene.hasLodTree = true;
  return true;
}

}  // namespace

TinyLodBuilders defaultTinyLodBuilders() {
  return {[](const void* splats, std::uint32_t count, const std::uint16_t* sh, std::uint32_t coefficients,
             TinyLodOutput* out, float lodBase, float limit) {
            return tiny_lod_build_cpu(splats, count, 32, sh, coefficients, out, lodBase, limit);
          },
          tinyLodBuildFallback, tinyLodBuildFallbackFromLeaves};
}

void buildTinyLodCpu(SplatRendererServices& renderer, LoadedScene& scene, float lodBase, float maxCovariance,
                     const TinyLodBuilders& builders) {
  if (!renderer.enableLodRenderingPath) {
    clearLodTree(scene);
    return;
  }
  if (scene.hasLodTree || scene.splatCount < 2 || !scene.splatBuf || scene.splatBuf->length() == 0) return;
  // The builders count in 32 bits, so a larger count would be cut short by the cast below.
  if (scene.splatCount > static_cast<std::int64_t>(UINT32_MAX)) return;
  // From here on every return has to switch the state off again.
  renderer.setOptimizationStateActive(true);

  const auto n = static_cast<std::uint32_t>(scene.splatCount);
  // Coefficients per splat over three colour channels, without the constant band: degree 1 gives
  // (4 - 1) * 3 = 9, degree 3 gives 45.
  const std::uint32_t coefficients =
      scene.shDegree >= 1 ? static_cast<std::uint32_t>(((scene.shDegree + 1) * (scene.shDegree + 1) - 1) * 3) : 0;
  const std::optional<std::vector<std::byte>> splats = renderer.readBuffer(*scene.splatBuf);
  std::optional<std::vector<std::byte>> sh;
  // An SH buffer too short for n splats is not read, and the tree is then built without SH.
  if (coefficients >= 1 && scene.shCoefBuf &&
      scene.shCoefBuf->length() >= std::size_t{n} * coefficients * 2) {
    sh = renderer.readBuffer(*scene.shCoefBuf);
  }
  // Points into sh, which therefore has to outlive the builder calls.
  const auto* shHalves = sh ? reinterpret_cast<const std::uint16_t*>(sh->data()) : nullptr;
  const std::uint32_t shCoefficients = shHalves ? coefficients : 0;
  const bool haveSplats = splats && splats->size() >= std::size_t{n} * 32;

  // The fallback's leaves: the device's when its leaf pass runs, else the CPU's from the copy.
  const auto runFallback = [&] {
    TinyLodOutput fallback{};
    // Stays in place when there are neither leaves nor splats, so nothing is installed.
    std::int32_t status = TINY_LOD_INVALID_INPUT;
    // Asked for first, even when a CPU copy exists; records too short for n leaves are passed over
    // for the copy.
    const std::optional<std::vector<std::byte>> leaves = renderer.buildTinyLodLeaves(scene);
    if (leaves && leaves->size() >= std::size_t{n} * NIMBREL_TINY_LOD_LEAF_BYTES) {
      status = builders.fallbackFromLeaves(leaves->data(), n, shHalves, shCoefficients, &fallback, lodBase);
    } else if (haveSplats) {
      status = builders.fallback(splats->data(), n, shHalves, shCoefficients, &fallback, lodBase);
    }
    if (status == TINY_LOD_OK) install(renderer, scene, fallback);
    tiny_lod_output_free(&fallback);
  };
  // Without a CPU copy of the splats the native build cannot read them.
  if (!haveSplats) {
    runFallback();
    renderer.setOptimizationStateActive(false);
    return;
  }

  TinyLodOutput out{};
  // Only the native build raises the base to at least 1.1: a lodBase of 1.0 becomes 1.1 here but
  // reaches the fallback as 1.0.
  const std::int32_t status =
      builders.native(splats->data(), n, shHalves, shCoefficients, &out, std::max(lodBase, 1.1f), maxCovariance);
  // These two statuses end the build without trying the fallback.
  if (status == TINY_LOD_OUT_OF_MEMORY || status == TINY_LOD_EXCEPTION) {
    clearLodTree(scene);
    tiny_lod_output_free(&out);
    renderer.setOptimizationStateActive(false);
    return;
  }
  // A good build whose buffers could not be made also counts as not installed and leads to the
  // fallback.
  const bool installed = status == TINY_LOD_OK && install(renderer, scene, out);
  // Freed before the fallback runs, so the two outputs are not held at the same time.
  tiny_lod_output_free(&out);
  if (!installed) runFallback();
  renderer.setOptimizationStateActive(false);
}

}  // namespace nimbrel
