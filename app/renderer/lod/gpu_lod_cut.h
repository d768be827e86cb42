// The GPU LOD cut of a whole tree: breadth-first waves from the root (app/shaders/lod_cut.cl)
// that select, within a budget, the nodes the CPU cut's rule stops at; and the judgement whether
// the LOD job keeps that cut or makes the CPU cut instead (a failed traversal, a selection that
// looks sparse against the budget or the last one, or one that fills the budget).
//
// OpenCL 1.2 has no indirect dispatch: each wave's work-group count is read back from the
// arguments the prepare pass wrote, and the wave is enqueued with that grid (none at 0, which
// also ends the waves: a finished traversal changes nothing more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/render_math.h"
#include "app/renderer/device/renderer_pipelines.h"
#include "platform/compute/buffer.h"

namespace nimbrel {

// The traversal's words as the host reads them back.
struct LodGpuTraverseState {
  std::uint32_t frontierCount = 0;      // nodes in the current frontier
  std::uint32_t nextFrontierCount = 0;  // nodes queued for the next wave
  std::uint32_t selectedCount = 0;      // indices written to the selection
  std::uint32_t overflow = 0;           // non-zero when a frontier or the selection ran out of room
  std::uint32_t done = 0;               // non-zero when nothing is left to expand
  bool operator==(const LodGpuTraverseState&) const = default;
};
static_assert(sizeof(LodGpuTraverseState) == 20);

// The state buffer: those five words, then the cut's size as the kernels keep it while they
// share the budget.
inline constexpr std::size_t kLodTraverseStateBytes = 24;
inline constexpr std::size_t kLodTraverseIndirectBytes = 12;

// The kernels' parameters, by value (app/shaders/lod_cut.cl).
struct LodTraverseParams {
  float eye[3] = {0, 0, 0};  // in the tree's coordinates
  float lodQualityMultiplier = 0;
  float pixelScale = 0;
  std::uint32_t splatCount = 0;  // nodes
  std::uint32_t budget = 0;
  std::uint32_t frontierCapacity = 0;
  std::uint32_t selectedCapacity = 0;
};
static_assert(sizeof(LodTraverseParams) == 36);

// What a traversal reports; an untouched capture reads as a failure.
struct LodGpuTraverseCapture {
  LodGpuTraverseState state{0, 0, 0, 1, 0};
  bool statusOK = false;
};

// The two frontiers, the state and the indirect arguments, kept across cuts and only grown.
struct LodTraversalBuffers {
  std::optional<compute::Buffer> frontierA;
  std::optional<compute::Buffer> frontierB;
  std::optional<compute::Buffer> state;
  std::optional<compute::Buffer> indirectArgs;
  std::uint32_t frontierCapacity = 0;
  std::uint32_t selectedCapacity = 0;
};

// The capacities for a tree of `splatCount` nodes and a budget: frontier min(splatCount, 2^32 - 1),
// selection min(splatCount, budget) (the budget, capped, for a tree past 32 bits). None when
// either count is below 1.
struct LodTraversalCapacities {
  std::uint32_t frontier = 0;
  std::uint32_t selected = 0;
};
std::optional<LodTraversalCapacities> lodTraversalCapacities(std::int64_t splatCount, std::int64_t budget);

// Makes the buffers that are missing or shorter than the capacities need, and the selection
// buffer through `replaceSelected` when `selected` is missing or shorter (its owner swaps it where
// others may read it). False when the counts are below 1 or a buffer cannot be made; the
// capacities are stored only on success.
bool ensureLodTraversalBuffers(const compute::Context& context, LodTraversalBuffers& buffers,
                               const compute::Buffer* selected,
                               const std::function<void(compute::Buffer)>& replaceSelected,
                               std::int64_t splatCount, std::int64_t budget);

bool hasLodTraversalPipelines(const LodPipelines& pipelines);

// The parameters of one cut; the budget is capped at 2^32 - 1.
LodTraverseParams lodTraverseParams(Vec3 eye, float lodQualityMultiplier, float pixelScale, std::uint32_t splatCount,
                                    std::int64_t budget, const LodTraversalBuffers& buffers);

struct GpuLodCut {
  GpuQueue& queue;
  LodPipelines& pipelines;  // the four traversal pipelines must be there
  LodTraversalBuffers& buffers;
  CommandRecorder* recorder = nullptr;
  std::uint32_t maxIterations = 24;     // 0 runs one wave
  std::uint32_t threadgroupWidth = 128;  // 0 runs groups of one work-item
};

// The expand wave's group width: 1 for a width of 0, else the width within what the pipeline takes.
std::size_t lodTraversalGroupWidth(const compute::Kernel& expand, std::uint32_t threadgroupWidth);

// Runs the traversal over `nodes` into `selected` and waits for it. A driver failure is a capture
// with statusOK false.
LodGpuTraverseCapture traverseLodTreeGpu(const GpuLodCut& cut, const compute::Buffer& nodes, compute::Buffer& selected,
                                         const LodTraverseParams& params);

// When the LOD job distrusts a GPU cut.
struct LodHybridSettings {
  bool fallbackOnSparse = true;  // useHybridCpuFallbackForSparseGpuTraversal
  std::int64_t minSelectedCount = 250'000;
  float minBudgetRatio = 0.45f;
  float dropRatio = 0.7f;
  bool fallbackOnBudgetSaturation = true;
};

enum class LodCutVerdict {
  accepted,
  failed,     // driver failure, waves ran out, overflow or nothing selected
  sparse,     // fewer than the threshold, or a drop against the last accepted count
  saturated,  // the cut fills the whole budget
};

struct LodCutJudgement {
  LodCutVerdict verdict = LodCutVerdict::failed;
  std::uint32_t selected = 0;  // min(selectedCount, budget, selection capacity)
  bool operator==(const LodCutJudgement&) const = default;
};

// What a LOD job takes from the renderer's settings for its GPU cut.
struct GpuLodCutSettings {
  bool enabled = false;  // useGpuLodTraversalNonPaged on a device that is not the CPU
  std::uint32_t maxIterations = 24;
  std::uint32_t threadgroupWidth = 128;
  LodHybridSettings hybrid;
  bool debug = false;  // print each traversal's words and verdict
};

// max(1, minSelectedCount, truncation of max(minBudgetRatio, 0) x budget in single precision).
std::int64_t lodHybridThreshold(const LodHybridSettings& settings, std::int64_t budget);

// `lastAccepted`: the length of the last selection the LOD job sorted (0: none yet).
LodCutJudgement judgeGpuLodCut(const LodGpuTraverseCapture& capture, std::int64_t budget,
                               std::uint32_t selectedCapacity, const LodHybridSettings& settings,
                               std::int64_t lastAccepted);

// The set a cut selected, its order aside: equal sets give equal prints, and two different cuts
// practically never do.
std::uint64_t lodCutFingerprint(std::span<const std::uint32_t> selection);

}  // namespace nimbrel
