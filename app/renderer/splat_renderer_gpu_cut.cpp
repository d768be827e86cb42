// SplatRenderer's GPU LOD cut inside the LOD job: its buffers, the traversal on the sort queue and
// the hybrid judgement that hands doubtful cuts to the CPU cut.
#include <limits>
#include <ostream>

#include "app/renderer/lod/gpu_lod_cut.h"
#include "app/renderer/splat_renderer.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

const char* verdictText(LodCutVerdict verdict) {
  switch (verdict) {
    case LodCutVerdict::accepted:
      return "accepted";
    case LodCutVerdict::failed:
      return "failed";
    case LodCutVerdict::sparse:
      return "sparse";
    case LodCutVerdict::saturated:
      return "saturated";
  }
  return "failed";
}

}  // namespace

GpuLodCutSettings SplatRenderer::gpuLodCutSettings() const {
  GpuLodCutSettings s;
  // A paged scene is always cut on the CPU, which knows its page table (the LOD job skips this for it).
  // On a CPU device the traversal's waves would run on the same cores as the CPU cut, and the
  // hybrid rules send nearly every such cut to the CPU anyway (too sparse, or the budget filled),
  // so the job cuts on the CPU directly there.
  s.enabled = main_.settings.useGpuLodTraversalNonPaged && env_.device.type != compute::DeviceType::cpu;
  s.maxIterations = main_.settings.lodGpuTraversalMaxIterations;
  s.threadgroupWidth = main_.settings.lodGpuTraversalThreadgroupWidth;
  s.hybrid.fallbackOnSparse = main_.settings.useHybridCpuFallbackForSparseGpuTraversal;
  s.hybrid.minSelectedCount = main_.settings.lodGpuHybridMinSelectedCount;
  s.hybrid.minBudgetRatio = main_.settings.lodGpuHybridMinBudgetRatio;
  s.hybrid.dropRatio = main_.settings.lodGpuHybridDropRatio;
  s.hybrid.fallbackOnBudgetSaturation = main_.settings.lodGpuHybridFallbackOnBudgetSaturation;
  s.debug = main_.settings.lodGpuTraversalDebug;
  return s;
}

bool SplatRenderer::ensureLodTraversalBuffers(std::int64_t nodeCount, std::int64_t budget) {
  if (!sortQueue) return false;
  const auto replaceSelected = [this](compute::Buffer grown) {
    // The main thread looks at the selection buffer when it decides a job.
    const thread_safety::MutexLock lock(scheduler_.lock);
    sortQueueState_.lodSelectedIndicesBuf = std::move(grown);
    scheduler_.lodSelectedIndicesBytes = sortQueueState_.lodSelectedIndicesBuf->size();
  };
  return nimbrel::ensureLodTraversalBuffers(sortQueue->context(), sortQueueState_.lodTraversal,
                                            sortQueueState_.lodSelectedIndicesBuf ? &*sortQueueState_.lodSelectedIndicesBuf : nullptr,
                                            replaceSelected, nodeCount, budget);
}

std::optional<std::vector<std::uint32_t>> SplatRenderer::cutLodGpu(const LodJob& job) {
  const GpuLodCutSettings& settings = job.gpuCut;
  if (!settings.enabled) return std::nullopt;
  const std::shared_ptr<compute::Buffer>& nodes = job.scene ? job.scene->lodNodes : nullptr;
  if (job.splatCount < 1 || job.splatCount > std::numeric_limits<std::uint32_t>::max() || !nodes ||
      !sortQueue || !hasLodTraversalPipelines(pipelines_.lod) || !ensureLodTraversalBuffers(job.splatCount, job.budget)) {
    if (settings.debug) out() << "LOD GPU cut: not run (buffers or pipelines missing)" << std::endl;
    return std::nullopt;
  }
  const LodTraverseParams params =
      lodTraverseParams(job.cutEye, job.lodQualityMultiplier, job.pixelScale,
                        static_cast<std::uint32_t>(job.splatCount), job.budget, sortQueueState_.lodTraversal);
  const GpuLodCut cut{*sortQueue, pipelines_.lod, sortQueueState_.lodTraversal, env_.recorder, settings.maxIterations, settings.threadgroupWidth};
  const LodGpuTraverseCapture capture = traverseLodTreeGpu(cut, *nodes, *sortQueueState_.lodSelectedIndicesBuf, params);
  const LodCutJudgement judgement = judgeGpuLodCut(capture, job.budget, sortQueueState_.lodTraversal.selectedCapacity,
                                                   settings.hybrid, sortQueueState_.lodGpuLastAcceptedSelectedCount);
  if (settings.debug) {
    const LodGpuTraverseState& s = capture.state;
    out() << "LOD GPU cut: " << verdictText(judgement.verdict) << ", selected " << judgement.selected << " of budget "
          << job.budget << " (status " << (capture.statusOK ? "ok" : "failed") << ", done " << s.done
          << ", overflow " << s.overflow << ")" << std::endl;
  }
  if (judgement.verdict != LodCutVerdict::accepted) return std::nullopt;
  std::vector<std::uint32_t> selection(judgement.selected);
  try {
    sortQueue->read(*sortQueueState_.lodSelectedIndicesBuf, selection.data(), selection.size() * 4);
  } catch (const compute::ComputeError&) {
    return std::nullopt;
  }
  return selection;
}

}  // namespace nimbrel
