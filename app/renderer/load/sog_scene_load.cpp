/*
 * Turns a SOG archive into a loaded scene on the CPU. The metadata gives the declared count, the
 * renderer cuts it to what memory allows, and only that many splats are decoded, packed into
 * records and uploaded. SH takes a second path: its bands are staged as floats in fixed places and
 * packed by the renderer. The cap has to be settled before the decode, whose arrays are part of
 * the memory it counts. Cancellation is checked between the long steps, and an exception leaves
 * before the scene is handed on.
 */
#include "app/renderer/load/sog_scene_load.h"

#include <algorithm>

#include "app/formats/file_bytes.h"
#include "app/platform/errors/platform_error.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/splat/pack_splat.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

namespace {

// Band b's values per splat and where they start in a splat's block.
struct SHBand {
  // Points into the decoded scene, so no band is copied and the entry is valid only as long as
  // that scene is.
  const std::optional<std::vector<float>>* values;
  std::size_t perSplat;
  std::size_t at;
  int degree;
};

}  // namespace

std::vector<float> sogSHStaging(const SOGDecoded& decoded) {
  const int perChannel = shCoefficientsPerChannel(decoded.shDegree);
  if (perChannel < 1 || decoded.count < 1) return {};
  const std::size_t block = static_cast<std::size_t>(perChannel) * 3;
  const auto count = static_cast<std::size_t>(decoded.count);
  std::vector<float> staging(count * block, 0.0f);
  // Band b has 2b + 1 coefficients in three channels: 9, 15 and 21 floats, starting at 0, 9 and
  // 24. A degree 3 block is therefore 45 floats long.
  const SHBand bands[3] = {{&decoded.sh1, 9, 0, 1}, {&decoded.sh2, 15, 9, 2}, {&decoded.sh3, 21, 24, 3}};
  for (const SHBand& band : bands) {
    if (decoded.shDegree < band.degree || !*band.values) continue;
    const std::vector<float>& values = **band.values;
    // An array shorter than the count fills only the splats it holds completely; the rest keep
    // their zeros.
    const std::size_t splats = std::min(count, values.size() / band.perSplat);
    for (std::size_t i = 0; i < splats; ++i) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * band.perSplat), band.perSplat,
                  staging.begin() + static_cast<std::ptrdiff_t>(i * block + band.at));
    }
  }
  return staging;
}

std::uint64_t sogLoadBytesPerSplat(int shDegree) {
  const auto shFloats = static_cast<std::uint64_t>(std::max(shCoefficientsPerChannel(shDegree), 0)) * 3;
  // The 14 floats are centre 3, scale 3, rotation 4, colour 3 and alpha 1. Degree 3 has 45 SH
  // floats: 59 x 4 = 236 bytes decoded, one Splat, and 45 x 6 = 270 bytes staged and packed.
  return (14 + shFloats) * sizeof(float) + sizeof(Splat) + shFloats * (sizeof(float) + 2);
}

void loadSOG(SplatRendererServices& renderer, const std::string& path, const SOGLoadOptions& options) {
  const OpenedFile file(path);
  const SimpleZipArchive archive(file);
  const std::int64_t declared = loadSOGMeta(archive);

  LoadedScene scene;
  const std::int64_t allowed =
      renderer.maxSplatsForAvailableMemory(declared, sogLoadBytesPerSplat(loadSOGSHDegree(archive)));
  if (allowed < declared) {
    postCappedSceneNotice(renderer, declared, allowed, options.wait);
    scene.cap = SceneCap{declared, allowed};
  }
  // Comes after the notice, so a scene capped to nothing is announced before the load fails.
  if (allowed < 1) throw PlatformError("SOG", 1, "SOG: no points");

  renderer.throwIfCancelled();
  const SOGDecoded decoded = decodeSOG(archive, allowed);
  renderer.throwIfCancelled();
  const auto count = static_cast<std::size_t>(decoded.count);
  std::vector<Splat> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kLoadCancelStretch == 0) renderer.throwIfCancelled();
    records.push_back(packSplat({decoded.centers[3 * i], decoded.centers[3 * i + 1], decoded.centers[3 * i + 2]},
                                {decoded.scales[3 * i], decoded.scales[3 * i + 1], decoded.scales[3 * i + 2]},
                                {decoded.quats[4 * i], decoded.quats[4 * i + 1], decoded.quats[4 * i + 2],
                                 decoded.quats[4 * i + 3]},
                                {decoded.rgbs[3 * i], decoded.rgbs[3 * i + 1], decoded.rgbs[3 * i + 2]},
                                decoded.alphas[i]));
  }
  renderer.throwIfCancelled();
  scene.splatBuf = renderer.makeBuffer(std::as_bytes(std::span(records)));
  if (!scene.splatBuf) throw PlatformError("SOG", 2, "Failed to create SOG output buffer");
  scene.splatCount = decoded.count;
  if (decoded.shDegree >= 1) {
    scene.shCoefBuf = renderer.packSHCoefficients(decoded.shDegree, sogSHStaging(decoded), decoded.count, false);
    // A refused SH buffer does not fail the load. The degree is set only together with its buffer,
    // so the scene then shows without SH.
    if (scene.shCoefBuf) scene.shDegree = decoded.shDegree;
  }
  finishSceneLoad(renderer, std::move(scene));
}

}  // namespace nimbrel
