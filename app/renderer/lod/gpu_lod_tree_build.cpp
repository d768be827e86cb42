/*
 * Checks the scene and plans the level sizes on the CPU, then encodes bounds, keys, sort, leaves,
 * merges and packing in that order, because each pass reads what an earlier one wrote. After the
 * final wait the nodes are read back, and the sorted keys too when the SH must follow the new
 * order on the CPU. Results stay in local buffers until the last cancel check has passed, and only
 * then move into the scene. A standard exception during the encoding ends in false, while a
 * cancellation is thrown on.
 */
#include "app/renderer/lod/gpu_lod_tree_build.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/sort/radix_sort.h"
#include "app/renderer/load/renderer_load_services.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// Degree d has (d+1)^2 basis functions; the constant one is left out and the rest count once per
// colour channel. Degree 1 gives 9, degree 2 gives 24, and degree 0 gives 0, which turns the
// re-order off.
std::uint32_t shCoefficientsPerSplat(int degree) {
  return degree >= 1 ? static_cast<std::uint32_t>(((degree + 1) * (degree + 1) - 1) * 3) : 0;
}

// TreeBuild dereferences these pipelines without testing them, so a new pass needs its kernel
// listed here.
bool hasBuildPipelines(const LodPipelines& p) {
  return p.lodReduceAABBPass1Kernel && p.lodReduceAABBPass2Kernel && p.lodComputeMortonKernel && p.lodGatherLeavesKernel &&
         p.lodMergeLevelKernel && p.lodPackBfsKernel && p.radix;
}

// The steps between taking the input and installing the tree; any throw ends the build.
class TreeBuild {
 public:
  TreeBuild(const GpuLodBuild& build, const LodLevelPlan& plan, const compute::Buffer& splats, std::uint32_t n)
      : build_(build), plan_(plan), splats_(splats), n_(n) {}

  void run(bool wantSortedOrder) {
    makeWorkBuffers();
    encodeBounds();
    encodeMortonKeys();
    encodeSort();
    encodeLeaves();
    encodeMerges();
    makeOutputBuffers();
    encodePack();
    step("wait");
    build_.queue.finish();
    nodes_.resize(plan_.totalNodes);
    build_.queue.read(*outNodes_, nodes_.data(), nodes_.size() * sizeof(CompactLodNode));
    if (wantSortedOrder) {
      // The upper 32 bits of a key hold the splat's index and the lower 32 its Morton code, so
      // 0x000000070000002A names splat 7.
      std::vector<std::uint64_t> keys(n_);
      build_.queue.read(*keysA_, keys.data(), keys.size() * sizeof(std::uint64_t));
      sortedSplats_.resize(n_);
      for (std::uint32_t j = 0; j < n_; ++j) sortedSplats_[j] = static_cast<std::uint32_t>(keys[j] >> 32);
    }
  }

  // Moves the buffer out, so call it once and only after run(). The same holds for takeNodes(),
  // while nodes() stays usable because it is a separate CPU copy.
  compute::Buffer takeSplats() { return std::move(*outSplats_); }
  compute::Buffer takeNodes() { return std::move(*outNodes_); }
  const std::vector<CompactLodNode>& nodes() const { return nodes_; }
  const std::vector<std::uint32_t>& sortedSplats() const { return sortedSplats_; }

  // Waits for what was already handed to the queue, so nothing of a failed build still runs.
  void settle() noexcept {
    // Called while another error is being handled, so a failing finish is swallowed and the first
    // error decides the result.
    try {
      build_.queue.finish();
    } catch (const std::exception&) {
    }
  }

 private:
  void step(std::string_view name) {
    if (build_.cancel) {
      // Passes are only encoded here; the device's work of the steps before is what takes time.
      build_.queue.finish();
      build_.cancel->throwIfCancelled();
    }
    // The hook comes after the cancel check, so a cancel raised inside it takes effect at the
    // following check, not at this step.
    if (build_.beforeStep) build_.beforeStep(name);
  }

  compute::Buffer makeBuffer(std::string_view name, std::size_t bytes) {
    step(name);
    return makeReadyBuffer(build_.queue.context(), bytes);
  }

  PassEncoder pass(std::string_view label, compute::Kernel& kernel) {
    step(label);
    return PassEncoder(build_.queue, kernel, std::string(label), build_.recorder);
  }

  void makeWorkBuffers() {
    // Sizes for 300 splats: 2 blocks make 32 bytes per partial buffer, each key buffer takes 2400
    // bytes, and 344 nodes of 112 bytes take 38528.
    const std::size_t blocks = plan_.blocks;
    partialMin_ = makeBuffer("partial minimum", 16 * blocks);
    partialMax_ = makeBuffer("partial maximum", 16 * blocks);
    bounds_ = makeBuffer("bounds", kLodBoundsBytes);
    keysA_ = makeBuffer("keys A", std::size_t{8} * n_);
    keysB_ = makeBuffer("keys B", std::size_t{8} * n_);
    histogram_ = makeBuffer("histogram", radixScratchBytes(n_));
    offsets_ = makeBuffer("offsets", radixScratchBytes(n_));
    work_ = makeBuffer("node work buffer", kLodWorkNodeBytes * plan_.totalNodes);
  }

  void encodeBounds() {
    LodPipelines& p = build_.pipelines;
    // One group reduces one block of 256 splats to one minimum and one maximum. The grid is
    // rounded up to whole blocks, so 300 splats run 512 threads and the true count goes along as a
    // value.
    pass("AABB", *p.lodReduceAABBPass1Kernel)
        .buffer(0, splats_)
        .buffer(1, *partialMin_)
        .buffer(2, *partialMax_)
        .value(3, n_)
        .local(4, 16 * kLodReduceBlock)
        .local(5, 16 * kLodReduceBlock)
        .dispatchGroups(plan_.blocks, kLodReduceBlock);
    // A single group folds the per-block results into the scene's bounds, with local memory that
    // grows with the group's width.
    pass("AABB", *p.lodReduceAABBPass2Kernel)
        .buffer(0, *partialMin_)
        .buffer(1, *partialMax_)
        .buffer(2, *bounds_)
        .value(3, plan_.blocks)
        .local(4, std::size_t{16} * plan_.reduceWidth)
        .local(5, std::size_t{16} * plan_.reduceWidth)
        .dispatchGroups(1, plan_.reduceWidth);
  }

  void encodeMortonKeys() {
    compute::Kernel& kernel = *build_.pipelines.lodComputeMortonKernel;
    pass("Morton Codes", kernel)
        .buffer(0, splats_)
        .buffer(1, *keysA_)
        .buffer(2, *bounds_)
        .value(3, n_)
        .dispatch(n_, cappedGroup(kernel, n_));
  }

  // Four 8-bit passes over the 32-bit key, keys A to B and back, so the sorted keys end in A.
  void encodeSort() {
    for (std::uint32_t pass = 0; pass < 4; ++pass) {
      const std::uint32_t shift = 8 * pass;
      step("Radix shift=" + std::to_string(shift));
      // The leaf pass and the read-back in run() both use A, so the number of passes must stay
      // even.
      compute::Buffer* source = pass % 2 == 0 ? &*keysA_ : &*keysB_;
      compute::Buffer* destination = pass % 2 == 0 ? &*keysB_ : &*keysA_;
      encodeRadixPasses(build_.queue, *build_.pipelines.radix, {source, destination, &*histogram_, &*offsets_}, n_,
                        build_.recorder, "Radix shift=", shift, 1);
    }
  }

  void encodeLeaves() {
    compute::Kernel& kernel = *build_.pipelines.lodGatherLeavesKernel;
    // Leaf j is gathered from the splat that sorted key j names. No offset is passed because the
    // leaf level starts at node 0 of the work buffer.
    pass("Build Sorted Leaves", kernel)
        .buffer(0, splats_)
        .buffer(1, *work_)
        .buffer(2, *keysA_)
        .value(3, n_)
        .dispatch(n_, cappedGroup(kernel, n_));
  }

  // Both levels lie in the one work buffer; their first nodes go as values, since a view of a
  // buffer from an arbitrary multiple of 112 bytes is not something every device can make.
  void encodeMerges() {
    compute::Kernel& kernel = *build_.pipelines.lodMergeLevelKernel;
    // Each round reads the level the round before wrote, and the root has no parent, so there is
    // one round fewer than levels. With 9 leaves, round 0 merges nodes 0 to 8 into 9 and 10, and
    // round 1 merges those into 11.
    for (std::size_t k = 0; k + 1 < plan_.sizes.size(); ++k) {
      const std::uint32_t parents = plan_.sizes[k + 1];
      pass("Merge Level " + std::to_string(k), kernel)
          .buffer(0, *work_)
          .buffer(1, *work_)
          .value(2, plan_.sizes[k])
          .value(3, plan_.offsets[k])
          .value(4, plan_.offsets[k + 1])
          .dispatch(parents, cappedGroup(kernel, parents));
    }
  }

  void makeOutputBuffers() {
    step("level table");
    levelTable_ = makeBufferCopying(
        build_.queue, std::as_bytes(std::span<const LodLevelInfo>(plan_.table.data(), plan_.table.size())));
    // This helper reports failure by an empty result; throwing here puts it on the same path as
    // the other failed steps.
    if (!levelTable_) throw compute::ComputeError(CL_MEM_OBJECT_ALLOCATION_FAILURE, "level table");
    outSplats_ = makeBuffer("output splats", std::size_t{32} * plan_.totalNodes);
    outNodes_ = makeBuffer("output nodes", sizeof(CompactLodNode) * plan_.totalNodes);
  }

  void encodePack() {
    compute::Kernel& kernel = *build_.pipelines.lodPackBfsKernel;
    const std::uint32_t total = plan_.totalNodes;
    pass("Pack BFS", kernel)
        .buffer(0, *work_)
        .buffer(1, *outSplats_)
        .buffer(2, *outNodes_)
        .buffer(3, *levelTable_)
        .value(4, static_cast<std::uint32_t>(plan_.table.size()))
        .value(5, total)
        .dispatch(total, cappedGroup(kernel, total));
  }

  // References only: the build, the plan and the input buffer must outlive this object.
  const GpuLodBuild& build_;
  const LodLevelPlan& plan_;
  const compute::Buffer& splats_;
  std::uint32_t n_;
  // Filled step by step, so a pass may only use what was made before it. As members they stay
  // alive until the caller has finished the queue, also after a failed step.
  std::optional<compute::Buffer> partialMin_, partialMax_, bounds_, keysA_, keysB_, histogram_, offsets_, work_;
  std::optional<compute::Buffer> levelTable_, outSplats_, outNodes_;
  std::vector<CompactLodNode> nodes_;
  std::vector<std::uint32_t> sortedSplats_;
};

}  // namespace

std::optional<LodLevelPlan> planLodLevels(std::uint64_t n) {
  if (n < 2) return std::nullopt;
  LodLevelPlan plan;
  std::uint64_t total = 0;
  // Rounds up, so a partial run still gets a parent: 9 leaves give 9, 2 and 1. The sums are 64-bit
  // and tested before the casts below, which therefore cannot truncate.
  for (std::uint64_t size = n;; size = (size + kLodFanIn - 1) / kLodFanIn) {
    // Positions, counts and child starts are 32-bit on the device.
    if (total + size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plan.sizes.push_back(static_cast<std::uint32_t>(size));
    plan.offsets.push_back(static_cast<std::uint32_t>(total));
    total += size;
    if (size == 1) break;
  }
  plan.totalNodes = static_cast<std::uint32_t>(total);
  std::uint32_t bfs = 0;
  // Walks from the root back to the leaves. For 9 leaves the entries are {11, 1, 0}, {9, 2, 1} and
  // {0, 9, 3}.
  for (std::size_t k = plan.sizes.size(); k-- > 0;) {
    plan.table.push_back({plan.offsets[k], plan.sizes[k], bfs});
    bfs += plan.sizes[k];
  }
  plan.blocks = static_cast<std::uint32_t>((n + kLodReduceBlock - 1) / kLodReduceBlock);
  plan.paddedThreads = std::uint64_t{kLodReduceBlock} * plan.blocks;
  // One block needs no reduction across threads, so the width is 1. Otherwise it is the next power
  // of two: 5 blocks give 8, and 1172 blocks would give 2048 but are capped at 1024.
  plan.reduceWidth = n >= kLodReduceBlock + 1 ? std::min(std::bit_ceil(plan.blocks), kLodMaxReduceWidth) : 1;
  return plan;
}

std::vector<std::uint16_t> reorderLodSH(std::span<const std::uint16_t> sh, std::uint32_t coefficients,
                                        std::span<const std::uint32_t> sortedSplats,
                                        std::span<const CompactLodNode> nodes) {
  const std::size_t c = coefficients;
  const std::size_t total = nodes.size();
  const std::size_t leaves = sortedSplats.size();
  std::vector<std::uint16_t> out(total * c, 0);
  if (leaves > total) return out;
  const std::size_t firstLeaf = total - leaves;
  for (std::size_t j = 0; j < leaves; ++j) {
    const std::size_t s = sortedSplats[j];
    // A splat beyond the end of the SH leaves its leaf at zero instead of reading past the input.
    if ((s + 1) * c > sh.size()) continue;
    std::copy_n(sh.begin() + static_cast<std::ptrdiff_t>(s * c), c,
                out.begin() + static_cast<std::ptrdiff_t>((firstLeaf + j) * c));
  }
  // Downwards: a first child always lies after its parent, so it is filled already.
  for (std::size_t i = firstLeaf; i-- > 0;) {
    const CompactLodNode& node = nodes[i];
    if (node.childCount == 0 || node.childStart >= total) continue;
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(std::size_t{node.childStart} * c), c,
                out.begin() + static_cast<std::ptrdiff_t>(i * c));
  }
  return out;
}

bool buildLodTreeGpu(const GpuLodBuild& build, LoadedScene& scene, bool enableLodRenderingPath) {
  if (!enableLodRenderingPath) {
    clearLodTree(scene);
    return false;
  }
  if (scene.hasLodTree) return true;
  if (scene.splatCount < 2 || !scene.splatBuf || scene.splatBuf->length() == 0) return false;
  const auto* input = dynamic_cast<const DeviceBuffer*>(scene.splatBuf.get());
  if (!input) return false;

  LodPipelines& pipelines = build.pipelines;
  // These three decide whether the set gets made; the full test below then catches a kernel that
  // is still absent.
  if (!pipelines.lodReduceAABBPass1Kernel || !pipelines.radix || !pipelines.buildTinyLodLeafDataKernel) {
    try {
      buildLodPipelines(build.library, pipelines);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (!hasBuildPipelines(pipelines)) return false;

  const std::optional<LodLevelPlan> plan = planLodLevels(static_cast<std::uint64_t>(scene.splatCount));
  if (!plan) return false;
  // The cast keeps the value: a plan exists only when the whole node count, which is larger than
  // n, fits 32 bits.
  const auto n = static_cast<std::uint32_t>(scene.splatCount);
  if (input->device.size() < std::size_t{n} * 32) return false;

  // The SH follow the new order only when the CPU can read them and they cover every splat.
  const std::uint32_t coefficients = shCoefficientsPerSplat(scene.shDegree);
  const bool reorderSH = coefficients >= 1 && scene.shCoefBuf && scene.shCoefBuf->hostBytes() &&
                         scene.shCoefBuf->length() >= std::size_t{n} * coefficients * 2;

  TreeBuild tree(build, *plan, input->device, n);
  std::shared_ptr<GpuBuffer> splats, nodes, sh;
  try {
    tree.run(reorderSH);
    if (reorderSH) {
      // The same check and hook as in step(), without a finish, since run() has already emptied
      // the queue.
      if (build.cancel) build.cancel->throwIfCancelled();
      if (build.beforeStep) build.beforeStep("SH re-order");
      const auto* halves = reinterpret_cast<const std::uint16_t*>(scene.shCoefBuf->hostBytes());
      const std::vector<std::uint16_t> packed =
          reorderLodSH({halves, std::size_t{n} * coefficients}, coefficients, tree.sortedSplats(), tree.nodes());
      const auto bytes = std::as_bytes(std::span<const std::uint16_t>(packed));
      std::optional<compute::Buffer> device = makeBufferCopying(build.queue, bytes);
      if (!device) return false;
      sh = std::make_shared<DeviceBuffer>(std::move(*device), std::vector<std::byte>(bytes.begin(), bytes.end()));
    }
    // The last point where a cancel counts; after it the tree is installed.
    if (build.cancel) build.cancel->throwIfCancelled();
    const auto nodeBytes = std::as_bytes(std::span<const CompactLodNode>(tree.nodes()));
    // The bytes view the CPU copy in the tree, not the device buffer being moved, so the order in
    // which the arguments are evaluated does not matter.
    nodes = std::make_shared<DeviceBuffer>(tree.takeNodes(), std::vector<std::byte>(nodeBytes.begin(), nodeBytes.end()));
    splats = std::make_shared<DeviceBuffer>(tree.takeSplats(), std::nullopt);
  } catch (const tasks::CancellationError&) {
    // Passes already queued may still use the work buffers, so the queue is finished before they
    // are destroyed.
    tree.settle();
    throw;
  } catch (const std::exception&) {
    tree.settle();
    return false;
  }

  if (sh) scene.shCoefBuf = std::move(sh);
  scene.splatBuf = std::move(splats);
  scene.splatCount = plan->totalNodes;
  // Taken before the move below empties `nodes`. It points into the CPU copy that lodNodesBuf
  // owns, so the two must be replaced together.
  scene.lodCompactNodesPtr = reinterpret_cast<const CompactLodNode*>(nodes->hostBytes());
  scene.lodNodesBuf = std::move(nodes);
  scene.hasLodTree = true;
  return true;
}

}  // namespace nimbrel
