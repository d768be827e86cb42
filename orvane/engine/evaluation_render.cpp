// The evaluation render: the host model drawn from one camera into packed RGBA8, with figures
// about the render. It owns its buffers for the call and leaves the training state alone; the
// depth order and the tile lists are built on the host, which favours simplicity over speed.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvane/engine/gpu_context_impl.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/tile_binning_stage.h"
#include "orvane/engine/uniforms.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

// Rounds a zero size up to one byte, because OpenCL refuses to create an empty buffer. An
// allocation failure leaves here as a std::runtime_error, so callers of render need not know the
// compute layer's own error type.
compute::Buffer newBuffer(const compute::Context& context, std::size_t bytes) {
  try {
    return compute::Buffer(context, std::max<std::size_t>(bytes, 1));
  } catch (const compute::ComputeError&) {
    throw std::runtime_error("Failed to allocate OpenCL training buffer");
  }
}

// For an empty vector this gives a one-byte buffer with nothing written to it, so a kernel
// argument can still be bound.
template <typename T>
compute::Buffer bufferOf(const compute::Context& context, const std::vector<T>& values) {
  compute::Buffer buffer = newBuffer(context, values.size() * sizeof(T));
  if (!values.empty()) compute::writeBuffer(context, buffer, values);
  return buffer;
}

// Needs at least one record, since front() and back() on an empty vector are undefined; render
// returns before this call when nothing was kept. Ranges start from the first record, so no
// sentinel values can leak into the figures.
void fillProjectionStats(RenderStats& stats, const std::vector<ProjectedSplatGpu>& sorted) {
  stats.projectedSplats = std::uint32_t(sorted.size());
  std::vector<float> extents;
  extents.reserve(sorted.size());
  const ProjectedSplatGpu& first = sorted.front();
  stats.xRange[0] = stats.xRange[1] = first.centre[0];
  stats.yRange[0] = stats.yRange[1] = first.centre[1];
  stats.depthRange[0] = stats.depthRange[1] = first.depth;
  for (const ProjectedSplatGpu& p : sorted) {
    stats.xRange[0] = std::min(stats.xRange[0], p.centre[0]);
    stats.xRange[1] = std::max(stats.xRange[1], p.centre[0]);
    stats.yRange[0] = std::min(stats.yRange[0], p.centre[1]);
    stats.yRange[1] = std::max(stats.yRange[1], p.centre[1]);
    stats.depthRange[0] = std::min(stats.depthRange[0], p.depth);
    stats.depthRange[1] = std::max(stats.depthRange[1], p.depth);
    extents.push_back(std::max(p.extent[0], p.extent[1]));
  }
  std::sort(extents.begin(), extents.end());
  stats.extentMin = extents.front();
  // With an even count this is the upper of the two middle values: four extents give index 2, the
  // third smallest.
  stats.extentMedian = extents[extents.size() / 2];
  stats.extentMax = extents.back();
}

// Reads each pixel as red in the lowest byte up to alpha in the highest. The nonzero count is
// added to whatever stats holds, so it relies on render having reset the figures first.
void fillImageStats(RenderStats& stats, const std::vector<std::uint32_t>& image) {
  std::uint32_t maxRgb = 0, maxAlpha = 0;
  for (std::uint32_t pixel : image) {
    stats.nonzeroPixels += pixel != 0;
    maxRgb = std::max({maxRgb, pixel & 0xFFu, (pixel >> 8) & 0xFFu, (pixel >> 16) & 0xFFu});
    maxAlpha = std::max(maxAlpha, pixel >> 24);
  }
  stats.maxRgb = float(maxRgb) / 255.0f;
  stats.maxAlpha = float(maxAlpha) / 255.0f;
}

}  // namespace

std::vector<std::uint32_t> GpuContext::render(const SplatData& splats, const Camera& camera,
                                                std::uint32_t width, std::uint32_t height,
                                                Vec3 background) {
  if (!available()) throw std::runtime_error("OpenCL is not available");
  Impl& s = *impl_;
  // The early returns below hand back this image as it is, so a render with nothing to draw is all
  // zeros whatever the background.
  std::vector<std::uint32_t> image(std::size_t(width) * height, 0);
  // Reset before the early returns, so the figures of an empty render don't repeat those of the
  // render before it.
  s.renderStats = {};

  // Defaults except the background, and the model's own render mode and SH degree.
  TrainConfig train;
  train.backgroundColor[0] = background.x;
  train.backgroundColor[1] = background.y;
  train.backgroundColor[2] = background.z;
  train.renderMode.reset();
  ModelConfig model;
  model.shDegree = splats.shDegree;
  const StepUniforms uniforms = makeUniforms(splats, camera, width, height, train, model, 0);

  const std::size_t n = splats.count();
  if (n == 0) return image;

  const compute::Context& c = s.context();
  const compute::Buffer transforms = bufferOf(c, splats.transforms);
  const compute::Buffer sh = bufferOf(c, splats.sh);
  const compute::Buffer opacity = bufferOf(c, splats.opacity);
  compute::Buffer projected = newBuffer(c, n * sizeof(ProjectedSplatGpu));
  // A record the kernel leaves unwritten reads back with visible 0 and is dropped below.
  compute::fillBytes(c, projected, 0);
  const compute::Buffer uniformBuffer = bufferOf(c, std::vector<StepUniforms>{uniforms});

  runCommand(c, "OpenCL project command failed: ", [&] {
    compute::Kernel& k = s.pipelines[std::size_t(KernelId::projectForward)];
    k.setBuffer(0, transforms);
    k.setBuffer(1, sh);
    k.setBuffer(2, opacity);
    k.setBuffer(3, projected);
    k.setBuffer(4, uniformBuffer);
    launch1D(c, k, n);
  });

  std::vector<ProjectedSplatGpu> records(n);
  compute::readBuffer(c, projected, records);
  std::vector<ProjectedSplatGpu> sorted;
  // The finite check also protects the sort: a NaN depth would break the strict ordering its
  // comparison must provide.
  for (const ProjectedSplatGpu& p : records)
    if (p.visible != 0 && std::isfinite(p.depth)) sorted.push_back(p);
  if (sorted.empty()) return image;
  // Nearest first, with equal depths kept in model order so that the result is repeatable. Tile
  // pairs refer to splats by their position in this vector, so it must not be reordered
  // afterwards.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ProjectedSplatGpu& a, const ProjectedSplatGpu& b) { return a.depth < b.depth; });
  RenderStats& stats = s.renderStats;
  fillProjectionStats(stats, sorted);

  // Rounds up so that a partial tile at the right or bottom edge is counted: with 16-pixel tiles,
  // 61 x 45 pixels give 4 x 3 tiles.
  const std::uint32_t tilesX = (width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  const std::uint32_t tilesY = (height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  std::vector<TilePairGpu> pairs = buildTilePairsOnHost(sorted, tilesX, tilesY, s.maxHostTilePairs);
  // Sorting by tile makes each tile's pairs one contiguous run, and sorting by position within it
  // keeps the run in depth order.
  std::sort(pairs.begin(), pairs.end(), [](const TilePairGpu& a, const TilePairGpu& b) {
    return a.tile != b.tile ? a.tile < b.tile : a.position < b.position;
  });
  stats.tileIntersections = pairs.size();

  std::vector<std::uint32_t> entries(pairs.size());
  // A tile without pairs keeps {0, 0}, which is an empty range.
  std::vector<TileRange> ranges(std::size_t(tilesX) * tilesY, TileRange{0, 0});
  for (std::size_t i = 0; i < pairs.size(); ++i) entries[i] = pairs[i].position;
  // Each pass consumes one run of equal tiles. Pairs for tiles 2, 2, 5 give tile 2 the range {0,
  // 2}, tile 5 the range {2, 3}, and two active tiles; the end is exclusive.
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t end = i;
    while (end < pairs.size() && pairs[end].tile == pairs[i].tile) ++end;
    ranges[pairs[i].tile] = TileRange{std::uint32_t(i), std::uint32_t(end)};
    ++stats.activeTiles;
    i = end;
  }

  const compute::Buffer sortedBuffer = bufferOf(c, sorted);
  const compute::Buffer entryBuffer = bufferOf(c, entries);
  const compute::Buffer rangeBuffer = bufferOf(c, ranges);
  compute::Buffer output = newBuffer(c, image.size() * sizeof(std::uint32_t));
  compute::fillBytes(c, output, 0);
  // Runs even when there are no pairs, and over the whole image, because pixels that no splat
  // touches still need the background.
  runCommand(c, "OpenCL render command failed: ", [&] {
    compute::Kernel& k = s.pipelines[std::size_t(KernelId::rasterTiles)];
    k.setBuffer(0, sortedBuffer);
    k.setBuffer(1, entryBuffer);
    k.setBuffer(2, rangeBuffer);
    k.setBuffer(3, output);
    k.setBuffer(4, uniformBuffer);
    compute::launchItems(c, k, {width, height}, {8, 8});
  });
  // The image is empty when width or height is zero, and then there is nothing to read back.
  if (!image.empty()) compute::readBuffer(c, output, image);
  fillImageStats(stats, image);
  return image;
}

// Hands out a copy, so a later render doesn't change figures the caller already holds.
RenderStats GpuContext::lastRenderStats() const { return impl_ ? impl_->renderStats : RenderStats{}; }

}  // namespace orvane
