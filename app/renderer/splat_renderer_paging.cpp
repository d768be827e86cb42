// SplatRenderer's side of paged RAD streaming: installing a streamed scene, the paged cut with its
// wanted chunks, and the chunk loads at the end of each LOD job, written into the device pages.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iostream>
#include <utility>

#include "app/rad/http_rad_chunk_source.h"
#include "app/renderer/paging/rad_paging.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/splat_renderer.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

// The renderer's page buffers, written on the sort queue while frames may read other pages.
class DevicePageWriter : public RADPageWriter {
 public:
  DevicePageWriter(GpuQueue& queue, compute::Buffer& splats, compute::Buffer& nodes, std::byte* nodeHost,
                   compute::Buffer* sh)
      : queue_(queue), splats_(splats), nodes_(nodes), nodeHost_(nodeHost), sh_(sh) {}

  void writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t> sh) override {
    written_.push_back(page);
    const auto p = static_cast<std::size_t>(page);
    queue_.write(splats_, chunk.splatRecords.data(), chunk.splatRecords.size() * sizeof(Splat), p * kRADPageSplatBytes);
    const std::size_t nodeBytes = chunk.lodNodes.size() * sizeof(CompactLodNode);
    queue_.write(nodes_, chunk.lodNodes.data(), nodeBytes, p * kRADPageNodeBytes);
    // The CPU cut reads this copy; only LOD jobs, which run one at a time, touch it.
    std::memcpy(nodeHost_ + p * kRADPageNodeBytes, chunk.lodNodes.data(), nodeBytes);
    if (sh_ && !sh.empty()) queue_.write(*sh_, sh.data(), sh.size_bytes(), p * sh.size_bytes());
  }

  // Pages whose bytes were written or partly written (the writes block), in the order written.
  const std::vector<int>& writtenPages() const { return written_; }

 private:
  GpuQueue& queue_;
  compute::Buffer& splats_;
  compute::Buffer& nodes_;
  std::byte* nodeHost_;
  compute::Buffer* sh_;
  std::vector<int> written_;
};

}  // namespace

void SplatRenderer::installPagedScene(const std::shared_ptr<RADPagedState>& state) {
  std::shared_ptr<RADPagedState> previous;
  {
    const thread_safety::MutexLock lock(scheduler_.lock);
    previous = std::exchange(scheduler_.radPagedState, state);
  }
  // The replaced scene's prefetches stop now rather than hold up its source's release.
  if (previous && previous != state && previous->source) previous->source->cancel();
  main_.settings.useAggressiveRadPagedPolicy = state != nullptr;
  if (!state) return;
  main_.settings.radPagedMaxLoadsPerCycle = radPagedLoadsPerCycle(*state->source, main_.settings.radPagedMaxLoadsPerCycle);
  state->limits = {main_.settings.radPagedProtectedHeadCount, main_.settings.radPagedMaxLoadsPerCycle};
  // The first view waits for no more pages than the scene has: with a page budget below the
  // reveal's target the cover would otherwise never leave.
  startInitialRADReveal(static_cast<int>(std::min<std::int64_t>({state->chunkCount(), state->maxPages, INT32_MAX})));
  checkInitialRADReveal(state->chunkToPage);
  // The first frame cuts the tree, which asks for the chunks it wants.
  const thread_safety::MutexLock lock(scheduler_.lock);
  scheduler_.sortGates.forceNextTraverse = true;
  scheduler_.sortGates.lastTraverseTime = 0;
}

std::vector<std::uint32_t> SplatRenderer::cutPagedScene(const LodJob& job) {
  RADPagedState& state = *job.paged;
  RADPagedCut cut = traverseLodCpuPaged(state, job.nodesPtr, job.splatCount, job.budget, job.cutEye,
                                        std::max(job.lodQualityMultiplier * pagedRadLodScaleBoost, 0.01f),
                                        job.pixelScale);
  if (!cut.wanted.empty()) applyRADChunkRequests(state, cut.wanted);
  noteDrawnCut(state, cut.selection);
  return std::move(cut.selection);
}

void SplatRenderer::processPendingRADChunks(const SceneSnapshot& scene) {
  const std::shared_ptr<RADPagedState>& state = scene.paged;
  // A completion that arrives after the next load installed its scene finds an older generation:
  // the replaced scene's pages are not worth filling.
  if (!state || lifecycle_.isShuttingDown || scene.generation != lifecycle_.installedGeneration || !sortQueue || !scene.splats ||
      !scene.lodNodes) {
    return;
  }
  auto* host = dynamic_cast<DeviceBuffer*>(scene.nodesHost.get());
  if (!host || !host->host) return;
  DevicePageWriter writer(*sortQueue, *scene.splats, *scene.lodNodes, host->host->data(),
                          state->shDegree >= 1 && scene.shCoef ? scene.shCoef.get() : nullptr);
  RADPagingCycle cycle;
  // Stamped even when a later write fails: the pages written before it did change.
  const auto stampWrittenPages = [&] {
    if (writer.writtenPages().empty()) return;
    const thread_safety::MutexLock lock(scheduler_.lock);
    state->pageWriteStamps.resize(static_cast<std::size_t>(state->maxPages), 0);
    for (const int page : writer.writtenPages()) state->pageWriteStamps[static_cast<std::size_t>(page)] = ++state->pageWriteCount;
  };
  try {
    cycle = nimbrel::processPendingRADChunks(*state, state->limits, writer);
  } catch (const compute::ComputeError& error) {
    stampWrittenPages();
    out() << "Error loading RAD chunks: " << error.what() << std::endl;
    return;
  }
  stampWrittenPages();
  for (const std::string& error : cycle.errors) out() << error << std::endl;
  if (cycle.loaded == 0) return;
  // Damaged splats of a streamed chunk draw nothing, as in a file read whole; the view hears of
  // them once per scene.
  if (cycle.nonFiniteSplats > 0 && !state->nonFiniteNoted) {
    state->nonFiniteNoted = true;
    env_.postToMainQueue([weak = weak_from_this(), generation = scene.generation, count = cycle.nonFiniteSplats] {
      const auto self = weak.lock();
      if (self && !self->lifecycle_.isShuttingDown && self->main_.sceneGeneration == generation) {
        self->notifySplatsLeftOut(count, true);
      }
    });
  }
  env_.postToMainQueue([weak = weak_from_this(), generation = scene.generation, chunkToPage = state->chunkToPage] {
    const auto self = weak.lock();
    if (self && self->main_.sceneGeneration == generation) self->checkInitialRADReveal(chunkToPage);
  });
}

}  // namespace nimbrel
