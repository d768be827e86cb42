/*
 * Copies a step's projected splats and tile lists back from the device, then blends them on the
 * CPU, one tile at a time. A pixel belongs to one tile, so tiles running in parallel write the
 * image without locking. A splat can appear in several tiles, so its pixel count is gathered per
 * tile and added atomically at the end.
 */
#include "host_composite.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/compute/transfer.h"

namespace orvane::bench {
namespace {

// What the loop needs of a record, packed (as the kernel packs its chunk in local memory).
struct Record {
  // a and c are the diagonal of the symmetric conic matrix and b its off-diagonal term; index
  // picks the slot in counts, not the record's position.
  float cx, cy, a, b, c, opacity, r, g, bl;
  std::uint32_t index;
};

}  // namespace

// The buffers must still hold the step that reported visible, which sizes the record read. The
// uniforms come first because the tile count follows from them.
TileLists readTileLists(GpuContext::Impl& s, std::uint32_t visible) {
  const compute::Context& c = s.context();
  StepUniforms uniforms{};
  compute::readBytes(c, s.uniformsBuffer.buffer, &uniforms, sizeof uniforms);
  TileLists lists;
  lists.width = uniforms.width;
  lists.height = uniforms.height;
  for (int k = 0; k < 3; ++k) lists.background[k] = uniforms.background[k];
  const std::uint32_t tiles = ((lists.width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE) *
                              ((lists.height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE);
  lists.records.resize(visible);
  compute::readBuffer(c, s.projectedBuffer.buffer, lists.records);
  lists.ranges.resize(tiles);
  compute::readBuffer(c, s.tileRangeBuffer.buffer, lists.ranges);
  // The largest range end is the number of entries in use: ranges 0-3 and 3-7 give 7.
  std::uint32_t used = 0;
  for (const TileRange& r : lists.ranges) used = std::max(used, r.end);
  lists.entries.resize(used);
  compute::readBuffer(c, s.tileEntryBuffer.buffer, lists.entries);
  return lists;
}

void compositeOnHost(const TileLists& lists, std::vector<float>& image, std::vector<std::uint32_t>& counts) {
  const std::uint32_t width = lists.width, height = lists.height;
  const std::uint32_t tilesX = (width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  image.resize(std::size_t(width) * height * 4);
  const float* background = lists.background;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, std::uint32_t(lists.ranges.size())),
                    [&](const tbb::blocked_range<std::uint32_t>& tiles) {
    thread_local std::vector<Record> records;
    thread_local std::vector<std::uint32_t> contributed;
    for (std::uint32_t tile = tiles.begin(); tile != tiles.end(); ++tile) {
      const TileRange range = lists.ranges[tile];
      const std::uint32_t n = range.end - range.start;
      records.resize(n);
      // The scratch vectors outlive a tile on their thread, so the counts must be zeroed for each
      // one.
      contributed.assign(n, 0);
      for (std::uint32_t k = 0; k < n; ++k) {
        const ProjectedSplatGpu& p = lists.records[lists.entries[range.start + k]];
        records[k] = {p.centre[0], p.centre[1], p.conic[0], p.conic[1], p.conic[2], p.opacity,
                      p.color[0],  p.color[1],  p.color[2], p.index};
      }
      // Tiles are numbered row by row: with 3 columns, tile 7 is column 1, row 2.
      const std::uint32_t x0 = tile % tilesX * ORVANE_TILE_SIZE, y0 = tile / tilesX * ORVANE_TILE_SIZE;
      const std::uint32_t x1 = std::min(width, x0 + ORVANE_TILE_SIZE);
      const std::uint32_t y1 = std::min(height, y0 + ORVANE_TILE_SIZE);
      for (std::uint32_t y = y0; y < y1; ++y) {
        const float py = float(y) + 0.5f;
        for (std::uint32_t x = x0; x < x1; ++x) {
          const float px = float(x) + 0.5f;
          float T = 1.0f, r = 0.0f, g = 0.0f, b = 0.0f;
          for (std::uint32_t k = 0; k < n; ++k) {
            const Record& q = records[k];
            const float dx = q.cx - px, dy = q.cy - py;
            // The cross term occurs twice in the quadratic form, so the half cancels and b stands
            // without a factor.
            const float power = 0.5f * (q.a * dx * dx + q.c * dy * dy) + q.b * dx * dy;
            if (power < 0.0f) continue;
            const float alpha = std::min(q.opacity * std::exp(-power), ORVANE_ALPHA_MAX);
            if (alpha < ORVANE_ALPHA_MIN) continue;
            const float next = T * (1.0f - alpha);
            // Stops before blending, so the splat that would cross the limit adds neither colour
            // nor count, and T keeps its previous value for the background.
            if (next < ORVANE_TRANSMITTANCE_MIN) break;
            const float weight = T * alpha;
            r += weight * q.r;
            g += weight * q.g;
            b += weight * q.bl;
            T = next;
            ++contributed[k];
          }
          float* out = &image[(std::size_t(y) * width + x) * 4];
          // Two splats of alpha 0.5 weigh 0.5 and 0.25, leaving T = 0.25 for the background and an
          // output alpha of 0.75.
          out[0] = r + T * background[0];
          out[1] = g + T * background[1];
          out[2] = b + T * background[2];
          out[3] = 1.0f - T;
        }
      }
      // Relaxed order is enough because only the sums matter and parallel_for returns after all
      // tiles finish. counts must already have a slot for every index.
      for (std::uint32_t k = 0; k < n; ++k)
        if (contributed[k] != 0)
          std::atomic_ref<std::uint32_t>(counts[records[k].index]).fetch_add(contributed[k], std::memory_order_relaxed);
    }
  });
}

}  // namespace orvane::bench
