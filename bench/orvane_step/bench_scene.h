// A training scene for the benchmarks: the synthetic dataset's textured ball, ground and wall at a
// chosen image size, started as a COLMAP point cloud would start it (one splat per surface point,
// neighbour-distance scales, the point's colour as DC, opacity 0.5, SH degree 3).
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/core/types.h"

namespace orvane::bench {

struct BenchScene {
  std::vector<Image> images;    // one per view, opaque RGBA8
  std::vector<Camera> cameras;  // the matching cameras
  SplatData splats;             // the starting model
};

// `views` cameras on the generator's arc; the focal length keeps the generator's field of view.
BenchScene makeBenchScene(std::uint32_t width, std::uint32_t height, std::uint32_t splats,
                          std::uint32_t views = 6);

}  // namespace orvane::bench
