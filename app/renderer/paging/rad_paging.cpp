/*
 * Moves a RAD scene's chunks in and out of a fixed number of pages as the view asks for them. A
 * cut reports the chunks it lacked; applyRADChunkRequests turns them into an ordered request,
 * restamps the pages already resident and rebuilds the pending list, which processPendingRADChunks
 * then works through, loading each chunk into a free or evicted page. chunkToPage and pageToChunk
 * are kept as inverses of each other, and the next cut follows the first of them. noteDrawnCut and
 * noteCutSorted mark the pages eviction must pass over. Nothing here takes a lock, so the caller
 * has to serialize access to the state.
 */
#include "app/renderer/paging/rad_paging.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "app/base/diagnostic_stream.h"
#include "app/cpu-lod/lod_cut.h"
#include "app/rad/http_rad_chunk_source.h"
#include "app/rad/rad_errors.h"
#include "app/renderer/load/memory_cap.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

namespace {

constexpr int kRevealPageTarget = 8;
constexpr int kHttpMinLoadsPerCycle = 16;

// True for good once the failure limit is reached, otherwise until retryCycle comes. A first
// failure in cycle 10 sets retryCycle to 11, so requests made while the counter is still 10 skip
// the chunk and those made at 11 queue it again.
bool isBackingOff(const RADPagedState& state, std::int64_t chunk) {
  const auto found = state.failures.find(chunk);
  if (found == state.failures.end()) return false;
  return found->second.count >= kRADChunkMaxFailures || found->second.retryCycle > state.cycle;
}

// Either bit counts as drawn, and a page past the end of drawnPages counts as not drawn.
bool isDrawn(const RADPagedState& state, int page) {
  return static_cast<std::size_t>(page) < state.drawnPages.size() && state.drawnPages[static_cast<std::size_t>(page)] != 0;
}

// The chunk's bytes in the file.
std::pair<std::int64_t, std::int64_t> chunkBlock(const RADPagedState& state, std::int64_t chunk) {
  // Offsets in the chunk table are relative to chunksStart. The index is not checked here, so
  // callers test it against chunkCount() first.
  const RADChunkRange& range = state.meta.chunks[static_cast<std::size_t>(chunk)];
  return {state.chunksStart + range.offset, range.bytes};
}

}  // namespace

// If 10,000,000 splats fit of a file with 20,000,000 in 306 chunks, the division rounds up to 153
// pages. If only 1,000,000 fit, the 16 pages are raised to 96: the minimum is applied after the
// memory cap and wins over it, and only the chunk count can lower it again.
int radPagedPageCount(std::uint64_t physicalMemoryBytes, std::int64_t splatCount, std::int64_t chunkCount) {
  const std::int64_t fit = std::min(radSplatCap(physicalMemoryBytes), splatCount);
  const std::int64_t pages = fit <= 0 ? 0 : (fit + kRADPageSplats - 1) / kRADPageSplats;
  const std::int64_t maxPages = std::min<std::int64_t>(std::max<std::int64_t>(pages, kRADMinPages), chunkCount);
  return maxPages <= 0 ? 1 : static_cast<int>(std::min<std::int64_t>(maxPages, INT_MAX));
}

// A table entry that states no base or count passes here; placeRADChunk checks the decoded chunk's
// own values again before it is written.
bool radChunksFitPages(const RADMeta& meta) {
  if (meta.chunks.empty()) return false;
  for (std::size_t c = 0; c < meta.chunks.size(); ++c) {
    const RADChunkRange& range = meta.chunks[c];
    if (range.base && *range.base != static_cast<std::int64_t>(c) * kRADPageSplats) return false;
    if (range.count && (*range.count < 0 || *range.count > kRADPageSplats)) return false;
  }
  return true;
}

// maxPages must not be negative, as it becomes the size of the per-page vectors. Every pageLru
// starts at 0, below any stamp stampRADPage can give. The SH degree and the limits keep their
// defaults for the caller to set.
std::shared_ptr<RADPagedState> makeRADPagedState(std::shared_ptr<RADChunkSource> source,
                                                 const RADMetadataRead& metadata, int maxPages) {
  auto state = std::make_shared<RADPagedState>();
  state->source = std::move(source);
  state->meta = metadata.meta;
  state->chunksStart = metadata.chunksStart;
  state->maxPages = maxPages;
  state->chunkToPage.assign(metadata.meta.chunks.size(), -1);
  state->pageToChunk.assign(static_cast<std::size_t>(maxPages), -1);
  state->pageFillCounts.assign(static_cast<std::size_t>(maxPages), 0);
  state->pageLru.assign(static_cast<std::size_t>(maxPages), 0);
  state->drawnPages.assign(static_cast<std::size_t>(maxPages), 0);
  // Never more than the pages: a target the pages cannot hold at once would never be reached.
  state->revealTargetPages = static_cast<int>(
      std::min<std::int64_t>({state->chunkCount(), kRevealPageTarget, static_cast<std::int64_t>(maxPages)}));
  return state;
}

std::int64_t residentChunkCount(const RADPagedState& state) {
  return std::count_if(state.chunkToPage.begin(), state.chunkToPage.end(), [](std::int32_t p) { return p >= 0; });
}

// With 20 chunks, a reveal target of 8, 3 chunks resident and a request of {12, 2, 12, 40}, the
// result is 0 to 7 and then 12: 2 and the second 12 were already seen, and 40 is out of range.
// Chunk 0 goes in unchecked, and updatePagedRequests drops it when the table is empty.
std::vector<std::int64_t> orderedChunkRequests(const RADPagedState& state, std::span<const std::uint32_t> requested) {
  const std::int64_t chunks = state.chunkCount();
  std::vector<std::int64_t> ordered{0};
  std::set<std::int64_t> seen{0};
  const auto add = [&](std::int64_t c) {
    if (c < chunks && seen.insert(c).second) ordered.push_back(c);
  };
  if (state.revealTargetPages >= 1 && residentChunkCount(state) < state.revealTargetPages) {
    for (std::int64_t c = 1; c < std::min<std::int64_t>(chunks, state.revealTargetPages); ++c) add(c);
  }
  for (const std::uint32_t c : requested) add(c);
  return ordered;
}

// The tick rises before it is stored, so no two stamps are equal and the order of the calls is the
// order of age.
void stampRADPage(RADPagedState& state, int page) {
  state.lruTick += 1;
  state.pageLru[static_cast<std::size_t>(page)] = state.lruTick;
}

// Resident and missing chunks share one budget of maxPages slots. With 3 pages and the order 0
// (page 0), 5 (missing), 9 (page 2), 4 (page 1), 6 (missing), the head is pages 0 and 2, the tail
// is page 1, chunk 5 is queued and chunk 6 is dropped for lack of a slot.
void updatePagedRequests(RADPagedState& state, std::span<const std::int64_t> ordered) {
  std::vector<int> head, tail;
  std::vector<std::uint32_t> missing;
  int slot = 0;
  for (const std::int64_t c : ordered) {
    if (c < 0 || c >= state.chunkCount()) continue;
    const std::int32_t page = state.chunkToPage[static_cast<std::size_t>(c)];
    if (page >= 0) {
      (slot < state.maxPages ? head : tail).push_back(page);
      ++slot;
    } else if (slot < state.maxPages) {
      // A chunk backing off keeps its place in the budget but is not asked for, so a failing
      // chunk cannot keep the view busy.
      if (!isBackingOff(state, c)) missing.push_back(static_cast<std::uint32_t>(c));
      ++slot;
    }
  }
  // Both lists are walked backwards, tail first, because the last page stamped is the newest. In
  // the example above the stamps go to pages 1, 2, 0, which makes page 1 the first of them to be
  // evicted.
  for (auto p = tail.rbegin(); p != tail.rend(); ++p) stampRADPage(state, *p);
  for (auto p = head.rbegin(); p != head.rend(); ++p) stampRADPage(state, *p);
  // The pending list is replaced, not merged, so chunks the view has stopped wanting are no longer
  // loaded.
  state.pendingChunks = std::move(missing);
  state.pendingSet = {state.pendingChunks.begin(), state.pendingChunks.end()};
  state.hasPendingChunks = !state.pendingChunks.empty();
}

void applyRADChunkRequests(RADPagedState& state, std::span<const std::uint32_t> requested) {
  std::vector<std::int64_t> ordered = orderedChunkRequests(state, requested);
  // The set has to be filled before the next line moves the vector away.
  state.lastRequested = {ordered.begin(), ordered.end()};
  state.lastRequestedOrdered = std::move(ordered);
  updatePagedRequests(state, state.lastRequestedOrdered);
}

// Capping the head at maxPages - 1 leaves a full table of two or more pages with at least one
// chunk that is not protected: 96 pages and 200 requests protect 95 chunks. A head of one is kept
// even with a single page, and an empty request protects chunk 0 alone.
std::set<std::int64_t> protectedChunks(const RADPagedState& state, int protectedHeadCount) {
  const auto& last = state.lastRequestedOrdered;
  const auto size = static_cast<std::int64_t>(last.size());
  const std::int64_t h =
      std::min<std::int64_t>(size, std::max<std::int64_t>(1, std::min<std::int64_t>({state.maxPages - 1, size, protectedHeadCount})));
  std::set<std::int64_t> result{0};
  result.insert(last.begin(), last.begin() + std::max<std::int64_t>(h, 0));
  return result;
}

std::optional<int> chooseRADPage(const RADPagedState& state, const std::set<std::int64_t>& protectedSet) {
  for (int p = 0; p < state.maxPages; ++p) {
    if (state.pageToChunk[static_cast<std::size_t>(p)] == -1) return p;
  }
  // The fallback to a protected page matters when every page that could be evicted holds a wanted
  // chunk; without it nothing could be loaded then.
  std::optional<int> victim;
  std::optional<int> lowestProtected;
  for (int p = 0; p < state.maxPages; ++p) {
    // Refilling a drawn page would change the records under a draw order that still points at
    // them, and the root page is where each cut starts.
    if (state.rootPage == p || isDrawn(state, p)) continue;
    if (protectedSet.contains(state.pageToChunk[static_cast<std::size_t>(p)])) {
      if (!lowestProtected) lowestProtected = p;
      continue;
    }
    if (!victim || state.pageLru[static_cast<std::size_t>(p)] < state.pageLru[static_cast<std::size_t>(*victim)]) {
      victim = p;
    }
  }
  return victim ? victim : lowestProtected;
}

void noteDrawnCut(RADPagedState& state, std::span<const std::uint32_t> selection) {
  state.drawnPages.resize(static_cast<std::size_t>(state.maxPages), 0);
  // Clears the mark of the previous newest cut but keeps bit 1, whose order may still be on
  // screen.
  for (auto& bits : state.drawnPages) bits &= 2;
  for (const std::uint32_t node : selection) {
    // A physical index is page x 65,536 plus the slot, so node 131,075 is slot 3 of page 2.
    const std::size_t page = node >> 16;
    if (page < state.drawnPages.size()) state.drawnPages[page] |= 1;
  }
}

// Bit 0 is copied over bit 1: a value of 1 becomes 3, 3 stays 3, and 2 becomes 0, which frees a
// page only the replaced cut used. Call it after noteDrawnCut for the same cut, or the wrong pages
// are released.
void noteCutSorted(RADPagedState& state) {
  for (auto& bits : state.drawnPages) bits = static_cast<std::uint8_t>((bits & 1) | ((bits & 1) << 1));
}

// The vectors must already be large enough for the page, as nothing is resized here. The SH
// position is computed from sh.size(), so each call for a scene must pass a range of the same
// length, as pagedSHHalves returns.
void HostRADPageWriter::writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t> sh) {
  const auto slot = static_cast<std::ptrdiff_t>(page) * kRADPageSplats;
  std::copy(chunk.splatRecords.begin(), chunk.splatRecords.end(), splats_.begin() + slot);
  std::copy(chunk.lodNodes.begin(), chunk.lodNodes.end(), nodes_.begin() + slot);
  if (!sh.empty()) std::copy(sh.begin(), sh.end(), sh_.begin() + static_cast<std::ptrdiff_t>(page) * static_cast<std::ptrdiff_t>(sh.size()));
}

std::vector<std::uint16_t> pagedSHHalves(int sceneDegree, const RADPagedChunk& chunk, std::int64_t pageSplats) {
  if (sceneDegree < 1) return {};
  // Three colour channels for each coefficient above degree 0: degree 1 gives 9 values per splat,
  // degree 2 gives 24 and degree 3 gives 45.
  const std::int64_t k = ((sceneDegree + 1) * (sceneDegree + 1) - 1) * 3;
  std::vector<std::uint16_t> halves(static_cast<std::size_t>(pageSplats * k), 0);
  if (chunk.shDegree != sceneDegree || !chunk.shCoefficients || chunk.count > pageSplats ||
      static_cast<std::int64_t>(chunk.shCoefficients->size()) != chunk.count * k) {
    return halves;
  }
  // When packing yields nothing, the zeros stay and the page is still written in full.
  if (const auto packed = packSHCoefficientsToHalves(sceneDegree, *chunk.shCoefficients, chunk.count, false, base::diagnosticStream())) {
    std::copy(packed->begin(), packed->end(), halves.begin());
  }
  return halves;
}

void placeRADChunk(RADPagedState& state, int page, const RADPagedChunk& decoded, RADPageWriter& writer) {
  const std::int64_t chunk = decoded.chunkIndex;
  // A page holds the 65,536 splats from chunk x 65,536 on, and the tree's links assume so.
  if (decoded.count > state.pageSplats || static_cast<std::int64_t>(decoded.splatRecords.size()) != decoded.count ||
      static_cast<std::int64_t>(decoded.lodNodes.size()) != decoded.count ||
      (decoded.count > 0 && decoded.base != chunk * state.pageSplats)) {
    throw radError(RADErrorCode::chunkDoesNotFitPage, "RAD: chunk does not fit a page");
  }
  // The checks and the write come before any bookkeeping, so if either throws, the table does not
  // list the chunk as resident. A former occupant is not unlinked here; loadRADChunk does that
  // beforehand.
  writer.writePage(page, decoded, pagedSHHalves(state.shDegree, decoded, state.pageSplats));
  const auto p = static_cast<std::size_t>(page);
  state.chunkToPage[static_cast<std::size_t>(chunk)] = page;
  state.pageToChunk[p] = static_cast<std::int32_t>(chunk);
  state.pageFillCounts[p] = decoded.count;
  stampRADPage(state, page);
  // Set once. chooseRADPage never offers this page for eviction, so chunk 0 stays where it first
  // landed.
  if (chunk == 0 && !state.rootPage) state.rootPage = page;
  ++state.chunkEventCounter;
}

RADChunkLoad loadRADChunk(RADPagedState& state, std::int64_t chunk, const std::set<std::int64_t>& protectedSet,
                          RADPageWriter& writer) {
  if (chunk < 0 || chunk >= state.chunkCount()) return RADChunkLoad::ignored;
  const std::int32_t resident = state.chunkToPage[static_cast<std::size_t>(chunk)];
  if (resident >= 0) {
    stampRADPage(state, resident);
    ++state.chunkEventCounter;
    return RADChunkLoad::refreshed;
  }
  const std::optional<int> chosen = chooseRADPage(state, protectedSet);
  if (!chosen) return RADChunkLoad::noPage;
  const int page = *chosen;
  const auto p = static_cast<std::size_t>(page);
  // The old chunk is unlinked in both directions before decoding. Otherwise its chunkToPage entry
  // would lead a cut into another chunk's nodes, and a decode that throws would leave a page
  // listed under the wrong state.
  if (const std::int32_t old = state.pageToChunk[p]; old >= 0) {
    state.chunkToPage[static_cast<std::size_t>(old)] = -1;
    state.pageToChunk[p] = -1;
    state.pageFillCounts[p] = 0;
  }
  const RADPagedChunk decoded = decodeRADChunkPaged(*state.source, state.meta, state.chunksStart, chunk);
  placeRADChunk(state, page, decoded, writer);
  state.nonFiniteSplatsLoaded += decoded.nonFiniteSplats;
  return RADChunkLoad::loaded;
}

// A configured 4 becomes 16 over HTTP while 32 stays 32. processPendingRADChunks does not apply
// this itself; it uses the limit it is given.
int radPagedLoadsPerCycle(const RADChunkSource& source, int configured) {
  if (dynamic_cast<const HttpRADChunkSource*>(&source)) return std::max(configured, kHttpMinLoadsPerCycle);
  return configured;
}

RADPagingCycle processPendingRADChunks(RADPagedState& state, const RADPagingLimits& limits, RADPageWriter& writer) {
  RADPagingCycle cycle;
  // Counted even when nothing is pending, because back-off is measured in these cycles: a failed
  // chunk left out of the list would otherwise never come due.
  ++state.cycle;
  if (state.pendingChunks.empty()) {
    state.hasPendingChunks = false;
    return cycle;
  }
  const std::set<std::int64_t> protectedSet = protectedChunks(state, limits.protectedHeadCount);
  const int maxLoads = std::max(1, limits.maxLoadsPerCycle);
  auto* http = dynamic_cast<HttpRADChunkSource*>(state.source.get());
  if (http) {
    // The window looks about three cycles ahead: 16 loads per cycle give 48 chunks, 2 give the
    // minimum of 12, and never more than are pending.
    const std::size_t window =
        std::min(state.pendingChunks.size(), static_cast<std::size_t>(std::max(3 * limits.maxLoadsPerCycle, 12)));
    for (std::size_t i = 0; i < window; ++i) {
      const std::int64_t c = state.pendingChunks[i];
      if (c >= state.chunkCount()) continue;
      const auto [offset, bytes] = chunkBlock(state, c);
      http->prefetch(offset, bytes);
      cycle.prefetched.push_back(c);
    }
  }
  const std::size_t started = state.pendingChunks.size();
  const std::int64_t nonFiniteBefore = state.nonFiniteSplatsLoaded;
  // Chunks still waiting for bytes return to the end of the list, so without the bound on attempts
  // this loop would keep circling over them within one cycle.
  while (!state.pendingChunks.empty() && static_cast<std::size_t>(cycle.attempts) < started && cycle.loaded < maxLoads) {
    const std::uint32_t c = state.pendingChunks.front();
    state.pendingChunks.erase(state.pendingChunks.begin());
    state.pendingSet.erase(c);
    ++cycle.attempts;
    if (c >= state.chunkCount() || state.chunkToPage[c] >= 0) continue;
    if (http) {
      // Each miss raises cacheWaits: the first three send the chunk back, and the fourth goes on
      // to the load below. The count is dropped once a load has been tried, whatever its result.
      const auto [offset, bytes] = chunkBlock(state, c);
      // Waiting a few cycles lets the fetch land without this cycle blocking on the network; past
      // that the read below fetches it, and reports why the background fetch never brought it.
      if (!http->cachedRange(offset, bytes) && ++state.cacheWaits[c] < kRADChunkMaxCacheWaits) {
        // Asked for again here because a chunk beyond the window above has not been prefetched in
        // this cycle.
        http->prefetch(offset, bytes);
        state.pendingChunks.push_back(c);
        state.pendingSet.insert(c);
        continue;
      }
    }
    try {
      // With noPage the chunk leaves the list without a failure being recorded; it returns when a
      // later updatePagedRequests still finds it wanted and missing.
      if (loadRADChunk(state, c, protectedSet, writer) == RADChunkLoad::loaded) {
        ++cycle.loaded;
        state.failures.erase(c);
      }
      state.cacheWaits.erase(c);
    } catch (const std::exception& error) {
      state.cacheWaits.erase(c);
      RADChunkFailure& failure = state.failures[c];
      ++failure.count;
      failure.error = error.what();
      // Only the failure that reaches the limit is reported, so a chunk that recovers earlier
      // stays silent. Before that the wait doubles: a third failure in cycle 20 sets retryCycle to
      // 20 + 4 = 24.
      if (failure.count >= kRADChunkMaxFailures) {
        cycle.errors.push_back("RAD chunk " + std::to_string(c) + " failed: " + failure.error);
      } else {
        failure.retryCycle = state.cycle + (std::uint64_t{1} << (failure.count - 1));
      }
    }
  }
  // Chunks waiting for bytes keep this set; failed ones do not, as they have left the list.
  state.hasPendingChunks = !state.pendingChunks.empty();
  cycle.nonFiniteSplats = state.nonFiniteSplatsLoaded - nonFiniteBefore;
  return cycle;
}

RADPagedCut traverseLodCpuPaged(const RADPagedState& state, const CompactLodNode* nodes, std::int64_t splatCount,
                                std::int64_t budget, Vec3 eye, float lodScale, float pixelScale) {
  RADPagedCut cut;
  // Until chunk 0 is resident there is no root to start from, and the cut is empty.
  if (!nodes || splatCount < 1 || budget < 1 || !state.rootPage || state.chunkToPage.empty()) return cut;
  cut.selection.assign(static_cast<std::size_t>(std::min<std::int64_t>(budget, INT32_MAX)), 0);
  // Room for the reported chunks: 100 chunks give 164 entries, 5,000 are held to 4,096.
  const auto capacity = static_cast<std::int32_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(state.chunkToPage.size()) + 64, 4096));
  cut.wanted.assign(static_cast<std::size_t>(capacity), 0);
  std::int32_t reported = 0;
  // The cast relies on CompactLodNode and LodCutNode having the same layout. Both output vectors
  // are sized beforehand because the function writes through raw pointers; they are then cut to
  // the returned counts, with a negative count treated as an empty selection.
  const std::int32_t count = lod_cut_select_paged(
      reinterpret_cast<const LodCutNode*>(nodes), static_cast<std::int32_t>(std::min<std::int64_t>(splatCount, INT32_MAX)),
      static_cast<std::uint32_t>(std::min<std::int64_t>(budget, UINT32_MAX)), static_cast<std::uint32_t>(*state.rootPage),
      state.chunkToPage.data(), static_cast<std::int32_t>(std::min<std::size_t>(state.chunkToPage.size(), INT32_MAX)),
      cut.selection.data(), static_cast<std::int32_t>(cut.selection.size()), cut.wanted.data(), capacity, &reported,
      eye.x, eye.y, eye.z, lodScale, pixelScale);
  cut.selection.resize(static_cast<std::size_t>(std::max(count, 0)));
  cut.wanted.resize(static_cast<std::size_t>(std::clamp(reported, 0, capacity)));
  return cut;
}

}  // namespace nimbrel
