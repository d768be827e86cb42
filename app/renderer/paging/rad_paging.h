// Paged RAD streaming: the page budget, the order in which a cut's wanted chunks are loaded, LRU
// stamping, the pages that must not be refilled, loading one chunk into a page, and the bounded
// work done after each sort cycle. Plain functions over RADPagedState; the GPU writes go through
// a RADPageWriter so the bookkeeping runs the same over host memory and device buffers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/rad/rad_paged_reading.h"
#include "app/renderer/paging/rad_paged_state.h"
#include "app/renderer/render_math.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

// Pages for a file of `splatCount` splats in `chunkCount` chunks: what fits 80% of physical
// memory, at least 96, never more than the chunks, and 1 for an empty chunk table.
int radPagedPageCount(std::uint64_t physicalMemoryBytes, std::int64_t splatCount, std::int64_t chunkCount);

// Whether the chunk table, as far as it states bases and counts, puts chunk c at splat c x 65,536
// with at most 65,536 splats: the layout a page per chunk needs.
bool radChunksFitPages(const RADMeta& meta);

// A fresh table for `maxPages` pages: nothing resident, the reveal target min(chunks, 8, pages).
std::shared_ptr<RADPagedState> makeRADPagedState(std::shared_ptr<RADChunkSource> source,
                                                 const RADMetadataRead& metadata, int maxPages);

std::int64_t residentChunkCount(const RADPagedState& state);

// Chunk 0, then (until the reveal target is resident) chunks 1 .. target - 1, then the requested
// chunks in their order, each once and only when in range.
std::vector<std::int64_t> orderedChunkRequests(const RADPagedState& state,
                                               std::span<const std::uint32_t> requested);

// Stamps the pages of resident requested chunks (the first requested page newest, pages beyond
// the page budget older than every page within it) and queues the missing chunks within the
// budget, leaving out chunks that are backing off after a failure.
void updatePagedRequests(RADPagedState& state, std::span<const std::int64_t> ordered);

// A cut's wanted chunks: ordered, stored as the last request, applied.
void applyRADChunkRequests(RADPagedState& state, std::span<const std::uint32_t> requested);

// Chunk 0 and the head of the last ordered request.
std::set<std::int64_t> protectedChunks(const RADPagedState& state, int protectedHeadCount);

// The page a new chunk goes to: a free page, else the least recently used page that is not the
// root's, holds no protected chunk and is not drawn, else the lowest such page that is only
// protected; none when every page is the root's or drawn.
std::optional<int> chooseRADPage(const RADPagedState& state, const std::set<std::int64_t>& protectedSet);

void stampRADPage(RADPagedState& state, int page);

// Records which pages a new cut draws from (physical node indices).
void noteDrawnCut(RADPagedState& state, std::span<const std::uint32_t> selection);
// The newest cut's order is about to replace the one on screen: its pages stay protected as drawn.
void noteCutSorted(RADPagedState& state);

// Where a chunk's records go. `sh` is the page's whole SH range (pageSplats x k halves) or empty
// when the scene has no SH.
class RADPageWriter {
 public:
  virtual ~RADPageWriter() = default;
  virtual void writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t> sh) = 0;
};

// Pages held in host memory (the load task's, before the scene reaches the device; tools).
class HostRADPageWriter : public RADPageWriter {
 public:
  HostRADPageWriter(std::vector<Splat>& splats, std::vector<CompactLodNode>& nodes, std::vector<std::uint16_t>& sh)
      : splats_(splats), nodes_(nodes), sh_(sh) {}
  void writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t> sh) override;

 private:
  std::vector<Splat>& splats_;
  std::vector<CompactLodNode>& nodes_;
  std::vector<std::uint16_t>& sh_;
};

// The SH range of a page for `chunk` in a scene of SH degree `sceneDegree`: the chunk's values as
// halves, zeros past its last splat; all zeros when the chunk's SH is of another degree or size,
// so no earlier chunk's SH shows through. Empty when the scene has no SH.
std::vector<std::uint16_t> pagedSHHalves(int sceneDegree, const RADPagedChunk& chunk, std::int64_t pageSplats);

enum class RADChunkLoad { ignored, refreshed, loaded, noPage };

// Puts a decoded chunk into `page` (free) and records it there. Throws "RAD" 81 when the chunk
// does not fit a page (more than 65,536 splats, a node per splat missing, or not starting at
// chunk x 65,536).
void placeRADChunk(RADPagedState& state, int page, const RADPagedChunk& decoded, RADPageWriter& writer);

// Loads chunk `chunk` into a page (see chooseRADPage). Decode errors and a chunk that does not
// fit a page are thrown; the page chosen is then left free.
RADChunkLoad loadRADChunk(RADPagedState& state, std::int64_t chunk, const std::set<std::int64_t>& protectedSet,
                          RADPageWriter& writer);

struct RADPagingCycle {
  int attempts = 0;
  int loaded = 0;
  std::vector<std::int64_t> prefetched;  // chunks whose fetch was started (HTTP)
  std::vector<std::string> errors;       // chunks given up on this cycle, with their errors
  // Splats of the chunks loaded this cycle left out for a value that is not finite: such a chunk
  // loads like any other, its damaged splats drawing nothing.
  std::int64_t nonFiniteSplats = 0;
};

// One processing cycle: prefetch the window ahead (HTTP), then load pending chunks until the
// loads per cycle are done or every chunk pending at the start was tried once. Over HTTP only
// cached chunks are decoded; the others go back to the end of the list. A failed chunk backs off
// for 1, 2, 4, 8 cycles and is given up after kRADChunkMaxFailures failures.
RADPagingCycle processPendingRADChunks(RADPagedState& state, const RADPagingLimits& limits, RADPageWriter& writer);

// The loads per cycle for this source: over HTTP at least 16.
int radPagedLoadsPerCycle(const RADChunkSource& source, int configured);

struct RADPagedCut {
  std::vector<std::uint32_t> selection;  // physical node indices
  std::vector<std::uint32_t> wanted;     // chunks the cut would have descended into
};

// The CPU cut of a paged tree: children map through the page table, only resident chunks are
// refined into, and the wanted chunks are reported (at most min(chunks + 64, 4096)). `lodScale`
// is the quality multiplier with the paged boost applied.
RADPagedCut traverseLodCpuPaged(const RADPagedState& state, const CompactLodNode* nodes, std::int64_t splatCount,
                                std::int64_t budget, Vec3 eye, float lodScale, float pixelScale);

}  // namespace nimbrel
