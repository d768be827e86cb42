// The GPU LOD tree build of a loaded scene: the splats sorted along a Morton curve, runs of 8
// neighbours merged level by level into parents until one root remains, and the whole tree packed
// breadth-first into a new splat buffer and a CompactLodNode buffer, the SH coefficients following
// the new order. The CPU plans the levels, encodes every pass on the load queue, waits once, and
// installs the tree in the scene only when every step has worked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/load/loaded_scene.h"
#include "app/renderer/device/renderer_pipelines.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

class ShaderLibrary;

inline constexpr std::uint32_t kLodFanIn = 8;
inline constexpr std::size_t kLodWorkNodeBytes = 112;
inline constexpr std::size_t kLodBoundsBytes = 32;
inline constexpr std::uint32_t kLodReduceBlock = 256;
inline constexpr std::uint32_t kLodMaxReduceWidth = 1024;

// One level of the packed tree as the pack pass reads it (12 bytes).
struct LodLevelInfo {
  std::uint32_t srcOffset = 0;  // the level's first node in the node work buffer
  std::uint32_t count = 0;      // nodes in the level
  std::uint32_t bfsOffset = 0;  // the level's first position in the packed output
  bool operator==(const LodLevelInfo&) const = default;
};
static_assert(sizeof(LodLevelInfo) == 12);

// The levels of a tree over n leaves: leaves first, each further level ceil(size / 8) nodes,
// until a single root.
struct LodLevelPlan {
  std::vector<std::uint32_t> sizes;    // leaf level first, the root's 1 last
  std::vector<std::uint32_t> offsets;  // each level's first node in the node work buffer
  std::uint32_t totalNodes = 0;        // T: the nodes of all levels
  std::vector<LodLevelInfo> table;     // root level first; bfsOffset the running sum of counts
  std::uint32_t blocks = 0;            // B: blocks of 256 splats
  std::uint64_t paddedThreads = 0;     // P = 256 x B
  std::uint32_t reduceWidth = 1;       // R: the second bounds pass's work-group width
};

// None for fewer than 2 leaves, or when the tree's positions would not fit 32 bits.
std::optional<LodLevelPlan> planLodLevels(std::uint64_t n);

// Called with the name of each step (a buffer, a pass's label, the wait) before it runs; a test
// makes one throw to see the build give up there.
using LodBuildStepHook = std::function<void(std::string_view step)>;

struct GpuLodBuild {
  GpuQueue& queue;
  const ShaderLibrary& library;
  LodPipelines& pipelines;  // made from the library when the build's are missing
  CommandRecorder* recorder = nullptr;
  LodBuildStepHook beforeStep;
  // Looked at before each step once the steps before it have run on the device, so a cancelled
  // build ends within one pass; the build then ends with tasks::CancellationError.
  const tasks::CancelToken* cancel = nullptr;
};

// Builds the tree over the scene's splats and installs it: splatBuf and splatCount become the T
// packed splats (the N input splats last, in Morton order), lodNodesBuf (with its CPU copy) and
// lodCompactNodesPtr the nodes, and shCoefBuf the SH in packed order when the scene's SH are
// CPU-visible and cover every splat. True when the scene has a tree afterwards (built now or
// before). With the LOD path off the scene's tree is removed and the result is false. Every
// failure returns false and leaves the scene as it was; a cancel throws, leaving it as it was.
bool buildLodTreeGpu(const GpuLodBuild& build, LoadedScene& scene, bool enableLodRenderingPath);

// The SH re-order on the CPU: the N x C halves of `sh` in input order to T x C halves in packed
// order. Leaf j (at position T - N + j) takes the SH of splat sortedSplats[j]; an interior node
// takes the SH of its first child, so it carries those of the first leaf below it.
std::vector<std::uint16_t> reorderLodSH(std::span<const std::uint16_t> sh, std::uint32_t coefficients,
                                        std::span<const std::uint32_t> sortedSplats,
                                        std::span<const CompactLodNode> nodes);

}  // namespace nimbrel
