// The forward compositing of a training step written as a tight multi-threaded host loop (oneTBB),
// over the same records and tile lists the device rasterised: the yardstick for the OpenCL raster.
// It does the kernel's work per record and pixel (no cheaper early rejection), so the comparison is
// of how well the device runs the same loop, not of two algorithms.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/engine/gpu_records.h"
#include "orvane/engine/gpu_context_impl.h"

namespace orvane::bench {

struct TileLists {
  std::uint32_t width = 0, height = 0;
  float background[3] = {0, 0, 0};
  std::vector<ProjectedSplatGpu> records;  // sorted record positions
  std::vector<std::uint32_t> entries;      // per tile list entry: a record position
  std::vector<TileRange> ranges;           // per tile: its entries
};

// Reads what the last step's raster read: the records, the lists and the background.
TileLists readTileLists(GpuContext::Impl& engine, std::uint32_t visible);

// RGB over the background and alpha = 1 - T per pixel (4 floats), and per splat row the number of
// pixels it contributed to, added to `counts` — what the float raster kernel computes.
void compositeOnHost(const TileLists& lists, std::vector<float>& image, std::vector<std::uint32_t>& counts);

}  // namespace orvane::bench
