// Random room-sized scenes and the native tiny LOD tree over them, shared by this folder's LOD
// benchmarks; each is made once per process and kept.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "app/cpu-lod/lod_cut.h"
#include "app/cpu-lod/tiny_lod_build.h"
#include "app/splat/half.h"
#include "app/splat/splat_records.h"

namespace nimbrel::bench {

// Splats spread over a 40-unit cube, small anisotropic covariances.
inline const std::vector<Splat>& randomScene(std::int64_t count) {
  static std::map<std::int64_t, std::vector<Splat>> scenes;
  std::vector<Splat>& splats = scenes[count];
  if (!splats.empty()) return splats;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-20.0f, 20.0f), var(1e-5f, 4e-3f), alpha(0.05f, 1.0f);
  splats.resize(static_cast<std::size_t>(count));
  for (Splat& s : splats) {
    for (float& p : s.position) p = pos(rng);
    s.color = {floatToHalf(0.5f), floatToHalf(0.4f), floatToHalf(0.3f), floatToHalf(alpha(rng))};
    s.covA = {floatToHalf(var(rng)), floatToHalf(0), floatToHalf(0)};
    s.covB = {floatToHalf(var(rng)), floatToHalf(0), floatToHalf(var(rng))};
  }
  return splats;
}

// The tiny LOD build's nodes over randomScene(leaves); empty when the build fails.
inline const std::vector<LodCutNode>& randomLodTree(std::int64_t leaves) {
  static std::map<std::int64_t, std::vector<LodCutNode>> trees;
  std::vector<LodCutNode>& nodes = trees[leaves];
  if (!nodes.empty()) return nodes;
  const std::vector<Splat>& scene = randomScene(leaves);
  TinyLodOutput out{};
  if (tiny_lod_build_cpu(scene.data(), static_cast<std::uint32_t>(scene.size()), 32, nullptr, 0, &out, 1.5f,
                         250.0f) == 0) {
    nodes.resize(out.count);
    std::memcpy(nodes.data(), out.nodes, out.count * sizeof(LodCutNode));
  }
  tiny_lod_output_free(&out);
  return nodes;
}

// The size at distance 1 of one pixel of a 1080-pixel-high view with a 60-degree field.
inline float pixelScale1080p() { return (2.0f / (1.0f / std::tan(0.5236f))) / 1080.0f; }

}  // namespace nimbrel::bench
