// Tile binning of a training step: every 16x16 tile gets the front-to-back list of the sorted
// records that overlap it, as a TileRange into tileEntryBuffer. Small problems use direct per-tile
// lists; larger ones emit (tile, position) pairs and sort them with the radix or the bitonic sort
// on the GPU, or on the host.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/engine/gpu_records.h"
#include "orvane/engine/step_context.h"

namespace orvane {

enum class TileBinningOutcome {
  binned,                  // the tile lists are ready
  noIntersections,         // no pair was emitted: the step ends with {0, 0} and its profiling record
  noIntersectionsUnrecorded,  // a host path found no pair: the step ends with {0, 0}, unrecorded
};

enum class PairSort { hostRebuild, hostReadback, gpuRadix, gpuBitonic };

// The pair sort for E emitted pairs into a capacity of C, in the order of precedence: overflow (or
// a wrapped counter) rebuilds on the host; the switch or a count above the GPU limit reads back;
// the radix sort when allowed and the key (bV + bT bits) fits 32 bits; the bitonic sort when its
// padded count fits the capacity; else the host readback.
PairSort choosePairSort(std::uint32_t emitted, std::uint32_t capacity, bool wrapped,
                        std::uint32_t positionBits, std::uint32_t tileBits);

// Sort key bits: 0 for fewer than 2 values, else the bit length of count - 1.
std::uint32_t keyBits(std::uint32_t count);

// The pairs of the records, built on the host with the overlap test: record by record in position
// order, per record in the test's row-by-row tile order. Throws "Forward render generated too many
// tile intersections; reduce max resolution or splat count" above `limit` pairs, and "Not enough
// memory to hold the tile pairs of N splats (...)" when the pairs do not fit in memory.
std::vector<TilePairGpu> buildTilePairsOnHost(const std::vector<ProjectedSplatGpu>& records,
                                              std::uint32_t tilesX, std::uint32_t tilesY,
                                              std::uint64_t limit);

// Bins the step's V sorted records (step.visible, records in projectedBuffer).
TileBinningOutcome runTileBinning(TrainStepContext& step);

}  // namespace orvane
