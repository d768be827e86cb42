/*
 * Runs a level-of-detail cut on the device and decides whether its result can be used. A caller
 * first sizes the buffers with ensureLodTraversalBuffers, then builds the parameters from those
 * same buffers, because the capacities stored there become the kernels' limits, and then runs
 * traverseLodTreeGpu. The two frontier buffers trade places after each wave, while the state
 * buffer carries the counts from pass to pass and at the end back to the host. judgeGpuLodCut
 * turns that capture into a verdict by arithmetic alone.
 */
#include "app/renderer/lod/gpu_lod_cut.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// Held as a signed 64-bit value so that std::min and std::clamp compare it with the 64-bit counts
// without a sign change.
constexpr std::int64_t kUInt32Max = std::numeric_limits<std::uint32_t>::max();

// Makes `buffer` anew when it is missing or shorter than `bytes`; false when it cannot be made.
bool grow(const compute::Context& context, std::optional<compute::Buffer>& buffer, std::size_t bytes) {
  if (buffer && buffer->size() >= bytes) return true;
  try {
    // A replaced buffer's contents are not carried over. If making the new one throws, the
    // assignment does not happen and the old, shorter buffer stays.
    buffer = makeReadyBuffer(context, bytes);
  } catch (const compute::ComputeError&) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<LodTraversalCapacities> lodTraversalCapacities(std::int64_t splatCount, std::int64_t budget) {
  if (splatCount < 1 || budget < 1) return std::nullopt;
  LodTraversalCapacities c;
  c.frontier = static_cast<std::uint32_t>(std::min(splatCount, kUInt32Max));
  // Both results fit the 32-bit cast: 5,000,000,000 nodes with a budget of 3,400,000 give a
  // frontier of 4,294,967,295 and a selection of 3,400,000.
  c.selected = static_cast<std::uint32_t>(splatCount > kUInt32Max ? std::min(budget, kUInt32Max)
                                                                   : std::min(splatCount, budget));
  return c;
}

bool ensureLodTraversalBuffers(const compute::Context& context, LodTraversalBuffers& buffers,
                               const compute::Buffer* selected,
                               const std::function<void(compute::Buffer)>& replaceSelected,
                               std::int64_t splatCount, std::int64_t budget) {
  const auto capacities = lodTraversalCapacities(splatCount, budget);
  if (!capacities) return false;
  // Entries are 4-byte node indices. The count is widened first because a large capacity times 4
  // does not fit in 32 bits.
  const std::size_t frontierBytes = std::size_t{capacities->frontier} * 4;
  const std::size_t selectedBytes = std::size_t{capacities->selected} * 4;
  // A failure here can leave some buffers already grown. The old capacities still hold then, since
  // grow never puts a shorter buffer in place.
  if (!grow(context, buffers.frontierA, frontierBytes) || !grow(context, buffers.frontierB, frontierBytes) ||
      !grow(context, buffers.state, kLodTraverseStateBytes) ||
      !grow(context, buffers.indirectArgs, kLodTraverseIndirectBytes)) {
    return false;
  }
  if (!selected || selected->size() < selectedBytes) {
    // The new selection is made in a local first, so the owner's buffer is replaced only once its
    // successor exists.
    std::optional<compute::Buffer> grown;
    if (!grow(context, grown, selectedBytes)) return false;
    replaceSelected(std::move(*grown));
  }
  // These can be smaller than the buffers allow: after a cut of 100 nodes, one of 50 keeps the
  // 400-byte frontiers but stores a capacity of 50.
  buffers.frontierCapacity = capacities->frontier;
  buffers.selectedCapacity = capacities->selected;
  return true;
}

bool hasLodTraversalPipelines(const LodPipelines& p) {
  return p.lodTraverseResetKernel && p.lodTraversePrepareIndirectKernel && p.lodTraverseExpandKernel &&
         p.lodTraverseFinalizeIterKernel;
}

LodTraverseParams lodTraverseParams(Vec3 eye, float lodQualityMultiplier, float pixelScale, std::uint32_t splatCount,
                                    std::int64_t budget, const LodTraversalBuffers& buffers) {
  LodTraverseParams p;
  p.eye[0] = eye.x;
  p.eye[1] = eye.y;
  p.eye[2] = eye.z;
  p.lodQualityMultiplier = lodQualityMultiplier;
  p.pixelScale = pixelScale;
  p.splatCount = splatCount;
  // Clamped before narrowing, so a negative budget becomes 0 instead of wrapping to a huge one.
  p.budget = static_cast<std::uint32_t>(std::clamp<std::int64_t>(budget, 0, kUInt32Max));
  p.frontierCapacity = buffers.frontierCapacity;
  p.selectedCapacity = buffers.selectedCapacity;
  return p;
}

std::size_t lodTraversalGroupWidth(const compute::Kernel& expand, std::uint32_t threadgroupWidth) {
  if (threadgroupWidth == 0) return 1;
  return std::min<std::size_t>(std::max<std::size_t>(expand.maxGroupSize(), 1), threadgroupWidth);
}

LodGpuTraverseCapture traverseLodTreeGpu(const GpuLodCut& cut, const compute::Buffer& nodes, compute::Buffer& selected,
                                         const LodTraverseParams& params) {
  LodGpuTraverseCapture capture;
  LodPipelines& p = cut.pipelines;
  LodTraversalBuffers& b = cut.buffers;
  // This must precede the dereferences below. The capture returned is still in its initial state,
  // which judgeGpuLodCut reports as failed.
  if (!hasLodTraversalPipelines(p) || !b.frontierA || !b.frontierB || !b.state || !b.indirectArgs) return capture;
  const std::size_t width = lodTraversalGroupWidth(*p.lodTraverseExpandKernel, cut.threadgroupWidth);
  try {
    PassEncoder(cut.queue, *p.lodTraverseResetKernel, "LOD Traverse Reset", cut.recorder)
        .buffer(0, *b.state)
        .buffer(1, *b.frontierA)
        .value(2, params)
        .dispatch(1, 1);
    compute::Buffer* current = &*b.frontierA;
    compute::Buffer* next = &*b.frontierB;
    const std::uint32_t iterations = std::max<std::uint32_t>(cut.maxIterations, 1);
    for (std::uint32_t i = 0; i < iterations; ++i) {
      PassEncoder(cut.queue, *p.lodTraversePrepareIndirectKernel, "LOD Traverse Prepare Indirect", cut.recorder)
          .buffer(0, *b.state)
          .buffer(1, *b.indirectArgs)
          .value(2, static_cast<std::uint32_t>(width))
          .dispatch(1, 1);
      // The 12 bytes fill these three words exactly; only the first is used, as the wave is
      // dispatched over one dimension.
      std::array<std::uint32_t, 3> groups{};
      cut.queue.read(*b.indirectArgs, groups.data(), kLodTraverseIndirectBytes);
      // No groups: the previous wave left nothing to expand and set `done`; later waves would
      // change nothing.
      if (groups[0] == 0) break;
      PassEncoder(cut.queue, *p.lodTraverseExpandKernel, "LOD Traverse Expand", cut.recorder)
          .buffer(0, nodes)
          .buffer(1, *current)
          .buffer(2, *next)
          .buffer(3, selected)
          .buffer(4, *b.state)
          .value(5, params)
          .dispatchGroups(groups[0], width);
      PassEncoder(cut.queue, *p.lodTraverseFinalizeIterKernel, "LOD Traverse Finalize", cut.recorder)
          .buffer(0, *b.state)
          .value(1, params)
          .dispatch(1, 1);
      // Only the pointers trade places, so what this wave queued becomes the next wave's input
      // without a copy, and every traversal still starts from frontierA.
      std::swap(current, next);
    }
    capture.statusOK = cut.queue.finishAndCheck();
    // Reads the five host words and leaves the buffer's sixth on the device. After a failed finish
    // the capture keeps its initial overflow of 1.
    if (capture.statusOK) cut.queue.read(*b.state, &capture.state, sizeof capture.state);
  } catch (const compute::ComputeError&) {
    // A fresh capture is returned because the state read can throw after statusOK was already set
    // to true.
    return LodGpuTraverseCapture{};
  }
  return capture;
}

std::int64_t lodHybridThreshold(const LodHybridSettings& settings, std::int64_t budget) {
  const float scaled = std::max(settings.minBudgetRatio, 0.0f) * static_cast<float>(budget);
  return std::max({std::int64_t{1}, settings.minSelectedCount, static_cast<std::int64_t>(scaled)});
}

LodCutJudgement judgeGpuLodCut(const LodGpuTraverseCapture& capture, std::int64_t budget,
                               std::uint32_t selectedCapacity, const LodHybridSettings& settings,
                               std::int64_t lastAccepted) {
  LodCutJudgement j;
  // Filled in before the verdict, so failed cuts report a count too. The caps keep it within the
  // selection buffer even if the device counted further.
  j.selected = static_cast<std::uint32_t>(
      std::max<std::int64_t>(0, std::min({std::int64_t{capture.state.selectedCount}, budget,
                                          std::int64_t{selectedCapacity}})));
  const LodGpuTraverseState& s = capture.state;
  if (!capture.statusOK || s.done == 0 || s.overflow != 0 || j.selected < 1) {
    j.verdict = LodCutVerdict::failed;
    return j;
  }
  const std::int64_t threshold = lodHybridThreshold(settings, budget);
  const float drop = std::clamp(settings.dropRatio, 0.0f, 1.0f);
  // The drop test is strict and skipped without an earlier selection: against a last count of
  // 1,000,000 at ratio 0.7, 690,000 is sparse and 700,000 is not.
  const bool sparse =
      settings.fallbackOnSparse &&
      (j.selected < threshold ||
       (lastAccepted >= 1 && drop * static_cast<float>(lastAccepted) > static_cast<float>(j.selected)));
  const bool saturated = settings.fallbackOnBudgetSaturation && j.selected >= budget;
  // Sparse wins when both hold: with default settings, a filled budget of 100,000 is below the
  // threshold of 250,000 and so is sparse, not saturated.
  j.verdict = sparse ? LodCutVerdict::sparse : saturated ? LodCutVerdict::saturated : LodCutVerdict::accepted;
  return j;
}

// Indices are mixed before they are combined because raw ones collide easily: {1, 2} and {0, 3}
// have the same count, sum and exclusive or.
std::uint64_t lodCutFingerprint(std::span<const std::uint32_t> selection) {
  // A sum and an exclusive or of well-mixed words, with the count: both ignore the order.
  std::uint64_t sum = 0, mixed = 0;
  for (const std::uint32_t v : selection) {
    // The added constant keeps index 0 from staying 0, since the shifts and multiplications below
    // map 0 to itself.
    std::uint64_t z = v + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    sum += z;
    mixed ^= z * 0xD6E8FEB86659FD93ull;
  }
  return sum ^ (mixed << 1) ^ (selection.size() * 0xA24BAED4963EE407ull);
}

}  // namespace nimbrel
