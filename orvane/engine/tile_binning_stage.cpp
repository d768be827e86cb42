/*
 * Turns the step's visible records into lists of record positions in tileEntryBuffer, with their
 * ranges in tileRangeBuffer. runTileBinning sizes the problem, then either lets one kernel fill
 * the lists or has pairs emitted, reads their count back and passes them to the sort that
 * choosePairSort names. Both sorts finish in encodeTileIndices, which needs pairs ordered by tile,
 * then position, and an uploaded pair count. The buffers, kernels and uniforms are shared through
 * the engine's Impl, so each path sizes its buffers and uploads changed uniforms before it
 * launches.
 */
#include "orvane/engine/tile_binning_stage.h"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>
#include <string>

#include "orvane/core/out_of_memory.h"
#include "orvane/engine/kernel_bindings.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/switches.h"
#include "orvane/engine/tile_overlap.h"
#include "platform/compute/launch.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

constexpr const char* kTooManyIntersections =
    "Forward render generated too many tile intersections; reduce max resolution or splat count";

// The host's pairs grow with the splats' footprints; when they no longer fit in memory the step
// says so in the trainer's words, with what makes them fewer.
std::runtime_error tilePairsOutOfMemory(std::size_t splats, const std::string& pairs) {
  return std::runtime_error(notEnoughMemoryMessage("hold the tile pairs of " + std::to_string(splats) + " splats (" +
                                                   pairs + ", " + std::to_string(sizeof(TilePairGpu)) +
                                                   " bytes each); reduce max resolution or splat count"));
}

// A record gives a tile at most one pair, so no two pairs compare equal and the unstable std::sort
// has just one possible result. Ascending positions keep the records' front-to-back order within a
// tile.
bool pairLess(const TilePairGpu& a, const TilePairGpu& b) {
  return a.tile != b.tile ? a.tile < b.tile : a.position < b.position;
}

compute::Kernel& kernelOf(GpuContext::Impl& s, KernelId id) {
  return s.pipelines[std::size_t(id)];
}

// Entries and ranges from sorted pairs in `pairs` (count at StepUniforms.tilePairCount).
void encodeTileIndices(GpuContext::Impl& s, const compute::Buffer& pairs, std::uint32_t count,
                       std::uint32_t tiles) {
  compute::Kernel& k = kernelOf(s, KernelId::buildTileIndices);
  k.setBuffer(0, pairs);
  k.setBuffer(1, s.tileEntryBuffer.buffer);
  k.setBuffer(2, s.tileRangeBuffer.buffer);
  k.setBuffer(3, s.uniformsBuffer.buffer);
  // Entries go by pair and ranges by tile, so the launch spans the larger count: 50 pairs over 192
  // tiles need 192 items, or the ranges of the last tiles would not be written.
  launch1D(s.context(), k, std::max(count, tiles));
}

// No pairs are made or counted here, so the outcome is `binned` even when each list is empty, and
// the pair counts in the record stay untouched. The uniforms are not uploaded either: they must
// already hold this step's values.
TileBinningOutcome directLists(TrainStepContext& step, std::uint32_t tiles) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  // Room for the worst case, in which each tile lists all visible records: 1000 records over 262
  // tiles take 262000 slots of 4 bytes.
  ensureBuffer(c, s.tileEntryBuffer, std::size_t(4) * step.visible * tiles);
  ensureBuffer(c, s.tileRangeBuffer, std::size_t(8) * tiles);
  runCommand(c, "OpenCL direct tile list command failed: ", [&] {
    compute::Kernel& k = kernelOf(s, KernelId::buildTileListsDirect);
    k.setBuffer(0, s.projectedBuffer.buffer);
    k.setBuffer(1, s.tileEntryBuffer.buffer);
    k.setBuffer(2, s.tileRangeBuffer.buffer);
    k.setBuffer(3, s.uniformsBuffer.buffer);
    launch1D(c, k, tiles);
  });
  yieldAfterCommand(step.train.gpuYieldMs);
  step.profiler.record().tileMode = "direct";
  step.profiler.phase("tiles_direct");
  return TileBinningOutcome::binned;
}

// The two host paths differ in where the pairs come from: the rebuild derives them again from the
// records, the readback copies the GPU's list. From there both sort, upload and index the same
// way.
TileBinningOutcome hostSort(TrainStepContext& step, PairSort path, std::uint32_t emitted,
                            std::uint32_t tilesX, std::uint32_t tilesY) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t tiles = tilesX * tilesY;
  std::vector<TilePairGpu> pairs;
  if (path == PairSort::hostRebuild) {
    std::vector<ProjectedSplatGpu> records(step.visible);
    compute::readBuffer(c, s.projectedBuffer.buffer, records);
    pairs = buildTilePairsOnHost(records, tilesX, tilesY, s.maxHostTilePairs);
  } else {
    try {
      // The readback is chosen when `emitted` is within the capacity, so the buffer holds that
      // many pairs. The allocation can still fail: 80,000,000 pairs of 8 bytes take 640 MB.
      pairs.resize(emitted);
    } catch (const std::bad_alloc&) {
      throw tilePairsOutOfMemory(step.visible, std::to_string(emitted) + " pairs");
    }
    compute::readBuffer(c, s.tilePairBuffer.buffer, pairs);
  }
  // Only the rebuild can arrive here empty, since a zero count without a wrap has already ended
  // the step in runTileBinning.
  if (pairs.empty()) return TileBinningOutcome::noIntersectionsUnrecorded;
  std::sort(pairs.begin(), pairs.end(), pairLess);

  const std::uint32_t count = std::uint32_t(pairs.size());
  // After a rebuild this is the host's own count, not the GPU's. It has to be uploaded before the
  // index kernel runs, as that kernel takes the count from the uniforms.
  step.uniforms.tilePairCount = count;
  writeStepUniforms(s, step.uniforms);
  uploadBuffer(c, s.tilePairBuffer, pairs.data(), pairs.size() * sizeof(TilePairGpu));
  ensureBuffer(c, s.tileEntryBuffer, std::size_t(4) * count);
  ensureBuffer(c, s.tileRangeBuffer, std::size_t(8) * tiles);
  runCommand(c, "OpenCL tile index command failed: ",
             [&] { encodeTileIndices(s, s.tilePairBuffer.buffer, count, tiles); });
  yieldAfterCommand(step.train.gpuYieldMs);

  GpuProfileIterStats& record = step.profiler.record();
  record.tilePairs = count;
  const bool rebuild = path == PairSort::hostRebuild;
  record.tileMode = rebuild ? "cpu_pair_rebuild_sort" : "cpu_pair_readback_sort";
  step.profiler.phase(rebuild ? "tiles_cpu_rebuild_sort" : "tiles_cpu_readback_sort");
  return TileBinningOutcome::binned;
}

TileBinningOutcome gpuSort(TrainStepContext& step, PairSort path, std::uint32_t emitted,
                           std::uint32_t padded, std::uint32_t tiles, std::uint32_t positionBits,
                           std::uint32_t tileBits) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const bool radix = path == PairSort::gpuRadix;
  step.uniforms.tilePairCount = emitted;
  // The radix sort takes a list of any length, the bitonic sort a power of two: 5000 pairs are
  // sorted as 5000 or as 8192.
  step.uniforms.sortCount = radix ? emitted : padded;
  writeStepUniforms(s, step.uniforms);
  ensureBuffer(c, s.tileEntryBuffer, std::size_t(4) * emitted);
  ensureBuffer(c, s.tileRangeBuffer, std::size_t(8) * tiles);

  if (radix) {
    ensureBuffer(c, s.tilePairScratchBuffer, std::size_t(8) * emitted);
    // Rounded up so that a last, partly filled block gets its own group and its own set of digit
    // counters.
    const std::uint32_t blocks = (emitted + ORVANE_RADIX_BLOCK - 1) / ORVANE_RADIX_BLOCK;
    ensureBuffer(c, s.radixHistogramBuffer, std::size_t(4) * ORVANE_RADIX_DIGITS * blocks);
    // The key is the position bits with the tile bits above them, cut into digits. With 4-bit
    // digits, 200 records over 12 tiles would need 8 + 4 = 12 bits and so 3 passes. A key of zero
    // bits still gets one pass.
    const std::uint32_t passes =
        std::max<std::uint32_t>((positionBits + tileBits + ORVANE_RADIX_BITS - 1) / ORVANE_RADIX_BITS, 1);
    runCommand(c, "OpenCL tile pair radix sort/index command failed: ", [&] {
      compute::Buffer* source = &s.tilePairBuffer.buffer;
      compute::Buffer* destination = &s.tilePairScratchBuffer.buffer;
      compute::Kernel& count = kernelOf(s, KernelId::countTilePairsRadix);
      compute::Kernel& scan = kernelOf(s, KernelId::scanTilePairRadixCounts);
      compute::Kernel& scatter = kernelOf(s, KernelId::scatterTilePairsRadix);
      // Digits go from lowest to highest, so a scatter must keep the order of equal digits or it
      // would undo the earlier passes. Within a pass, the scan turns the counts into offsets in
      // the same buffer before the scatter reads them.
      for (std::uint32_t pass = 0; pass < passes; ++pass) {
        const RadixSortParams params{emitted, ORVANE_RADIX_BITS * pass, positionBits, 0};
        count.setBuffer(0, *source);
        count.setBuffer(1, s.radixHistogramBuffer.buffer);
        count.setValue(2, params);
        compute::launchGroups(c, count, blocks, ORVANE_RADIX_GROUP);
        scan.setBuffer(0, s.radixHistogramBuffer.buffer);
        scan.setValue(1, params);
        compute::launchGroups(c, scan, 1, 1);
        scatter.setBuffer(0, *source);
        scatter.setBuffer(1, *destination);
        scatter.setBuffer(2, s.radixHistogramBuffer.buffer);
        scatter.setValue(3, params);
        compute::launchGroups(c, scatter, blocks, ORVANE_RADIX_GROUP);
        std::swap(source, destination);
      }
      // The last swap made `source` the buffer just written. After an odd number of passes that is
      // the scratch buffer, so naming tilePairBuffer here would index a half-sorted list.
      encodeTileIndices(s, *source, emitted, tiles);
    });
  } else {
    runCommand(c, "OpenCL tile pair sort/index command failed: ", [&] {
      // The slots from `emitted` up to `padded` hold leftovers and need filler that sorts behind
      // the real pairs, because the index step reads just the first `emitted` ones. For 5000 pairs
      // that is 8192 - 5000 = 3192 slots.
      if (padded > emitted) {
        compute::Kernel& pad = kernelOf(s, KernelId::padTilePairsForSort);
        pad.setBuffer(0, s.tilePairBuffer.buffer);
        pad.setValue(1, BitonicSortParams{padded, 0, 0, emitted});
        launch1D(c, pad, padded - emitted);
      }
      compute::Kernel& pass = kernelOf(s, KernelId::sortTilePairsBitonic);
      pass.setBuffer(0, s.tilePairBuffer.buffer);
      // For 8 slots the launches are (k, j) = (2,1), (4,2), (4,1), (8,4), (8,2), (8,1), each
      // working on the result of the one before. The test for zero ends the loop when k shifts out
      // of 32 bits, which happens at a padded count of 2^31.
      for (std::uint32_t k = 2; k <= padded && k != 0; k <<= 1)
        for (std::uint32_t j = k / 2; j >= 1; j /= 2) {
          pass.setValue(1, BitonicSortParams{padded, k, j, emitted});
          launch1D(c, pass, padded);
        }
      encodeTileIndices(s, s.tilePairBuffer.buffer, emitted, tiles);
    });
  }
  yieldAfterCommand(step.train.gpuYieldMs);
  GpuProfileIterStats& record = step.profiler.record();
  record.tilePairs = emitted;
  record.tileMode = radix ? "gpu_radix_sort" : "gpu_pair_sort";
  step.profiler.phase(radix ? "tiles_gpu_radix_sort" : "tiles_gpu_sort");
  return TileBinningOutcome::binned;
}

}  // namespace

PairSort choosePairSort(std::uint32_t emitted, std::uint32_t capacity, bool wrapped,
                        std::uint32_t positionBits, std::uint32_t tileBits) {
  // A wrapped or overflowing count means the GPU list is incomplete or overwritten.
  if (wrapped || emitted > capacity) return PairSort::hostRebuild;
  if (!tilePairSortOnGpu() || emitted > gpuTilePairSortLimit()) return PairSort::hostReadback;
  // A key of 16 + 16 bits still qualifies; 17 + 16 falls through to the checks for the bitonic
  // sort.
  if (tilePairRadixSort() && positionBits + tileBits <= 32) return PairSort::gpuRadix;
  // The bitonic sort pads in place, so the filler must fit the pair buffer too: 5000 pairs grow to
  // 8192, which a capacity of 6000 cannot hold.
  if (nextPowerOfTwo(emitted) > capacity) return PairSort::hostReadback;
  return PairSort::gpuBitonic;
}

// Sized for the largest index, count - 1: 65536 values need 16 bits, 65537 need 17. Without the
// test for small counts, zero would wrap to 2^32 - 1 and give 32 bits.
std::uint32_t keyBits(std::uint32_t count) {
  return count < 2 ? 0 : std::uint32_t(std::bit_width(count - 1));
}

std::vector<TilePairGpu> buildTilePairsOnHost(const std::vector<ProjectedSplatGpu>& records,
                                              std::uint32_t tilesX, std::uint32_t tilesY,
                                              std::uint64_t limit) {
  std::vector<TilePairGpu> pairs;
  try {
    for (std::uint32_t position = 0; position < records.size(); ++position)
      for (std::uint32_t tile : overlappedTiles(records[position], tilesX, tilesY)) {
        // Checked before the push, so exactly `limit` pairs are accepted and the next one throws.
        if (pairs.size() >= limit) throw std::runtime_error(kTooManyIntersections);
        pairs.push_back({tile, position});
      }
  } catch (const std::bad_alloc&) {
    // A failed push_back leaves the vector as it was, so its size is still the number of pairs
    // that did fit.
    throw tilePairsOutOfMemory(records.size(), "more than " + std::to_string(pairs.size()) + " pairs");
  }
  return pairs;
}

TileBinningOutcome runTileBinning(TrainStepContext& step) {
  GpuContext::Impl& s = step.engine;
  const compute::Context& c = s.context();
  const std::uint32_t v = step.visible;
  // Rounded up so that a partly covered last column counts: a width of 100 gives (100 + 15) / 16 =
  // 7 tiles.
  const std::uint32_t tilesX = (step.uniforms.width + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  const std::uint32_t tilesY = (step.uniforms.height + ORVANE_TILE_SIZE - 1) / ORVANE_TILE_SIZE;
  const std::uint32_t tiles = tilesX * tilesY;
  GpuProfileIterStats& record = step.profiler.record();
  record.tiles = tiles;

  if (std::uint64_t(v) * tiles <= directTileListSlotLimit()) return directLists(step, tiles);

  // A guess at the pairs, not a bound. With 65 records over 192 tiles it is max(8320, 12288, 1024)
  // = 12288; a step that emits more is not lost but rebuilt on the host.
  const std::uint64_t wanted = std::max({std::uint64_t(128) * v, std::uint64_t(64) * tiles,
                                         std::uint64_t(1024)});
  const std::uint32_t capacity = std::uint32_t(std::min(wanted, s.maxTilePairCapacity));
  step.uniforms.tilePairCapacity = capacity;
  writeStepUniforms(s, step.uniforms);
  ensureBuffer(c, s.tilePairBuffer, std::size_t(8) * capacity);
  // The counter, then a flag the kernel raises when the 32-bit count wraps.
  const std::uint32_t counterInit[2] = {0, 0};
  uploadBuffer(c, s.tilePairCounterBuffer, counterInit, sizeof counterInit);
  runCommand(c, "OpenCL tile intersection command failed: ", [&] {
    launch1D(c, bindEmitTileIntersections(s), v);
  });
  yieldAfterCommand(step.train.gpuYieldMs);
  std::uint32_t counter[2] = {0, 0};
  compute::readBytes(c, s.tilePairCounterBuffer.buffer, counter, sizeof counter);
  const std::uint32_t emitted = counter[0];
  const bool wrapped = counter[1] != 0;
  record.emittedTilePairs = emitted;
  record.tilePairCapacity = capacity;
  // A count that wraps can land exactly on zero, so zero alone does not prove that nothing was
  // emitted.
  if (emitted == 0 && !wrapped) return TileBinningOutcome::noIntersections;

  // Kept in 64 bits because rounding up can pass 32 bits. The bitonic sort alone uses the value,
  // and it is chosen only when the padded count fits the 32-bit capacity, so narrowing it below
  // loses nothing there.
  const std::uint64_t padded = nextPowerOfTwo(std::min(emitted, capacity));
  const std::uint32_t positionBits = keyBits(v), tileBits = keyBits(tiles);
  const PairSort path = choosePairSort(emitted, capacity, wrapped, positionBits, tileBits);
  if (path == PairSort::hostRebuild || path == PairSort::hostReadback)
    return hostSort(step, path, emitted, tilesX, tilesY);
  return gpuSort(step, path, emitted, std::uint32_t(padded), tiles, positionBits, tileBits);
}

}  // namespace orvane
