// The page table of a RAD scene streamed page by page: which chunk of the file sits in which GPU
// page, when each page was last wanted, what is waiting to be loaded, and the chunks that keep
// failing. Written by the load task until the scene is installed, then only on the sort queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_records.h"

namespace nimbrel {

// One page holds one chunk of the file: 65,536 splat records and as many LOD nodes.
inline constexpr std::int64_t kRADPageSplats = 65536;
inline constexpr std::size_t kRADPageSplatBytes = 65536 * 32;
inline constexpr std::size_t kRADPageNodeBytes = 65536 * 16;
// At least this many pages when the file has that many chunks.
inline constexpr int kRADMinPages = 96;
// A chunk that failed this many times is not asked for again while the scene is shown.
inline constexpr int kRADChunkMaxFailures = 5;
// Over HTTP a chunk whose bytes are still not cached after this many cycles is read directly, so a
// block the background fetch can never bring (a missing file, a broken server) surfaces its error.
inline constexpr int kRADChunkMaxCacheWaits = 4;

struct RADChunkFailure {
  int count = 0;              // failed loads so far
  std::uint64_t retryCycle = 0;  // not asked for before this cycle
  std::string error;          // the last error's text
};

struct RADPagingLimits {
  int protectedHeadCount = 1024;
  int maxLoadsPerCycle = 16;
};

struct RADPagedState {
  std::shared_ptr<RADChunkSource> source;
  RADMeta meta;
  std::int64_t chunksStart = 0;
  std::int64_t pageSplats = kRADPageSplats;
  int maxPages = 0;
  std::vector<std::int32_t> chunkToPage;  // per chunk: its page, or -1
  std::vector<std::int32_t> pageToChunk;  // per page: its chunk, or -1 (free)
  std::vector<std::int64_t> pageFillCounts;
  std::vector<std::uint64_t> pageLru;     // tick of the last use; 0 = never used
  std::uint64_t lruTick = 1;
  std::optional<int> rootPage;            // page of chunk 0 once loaded
  // The scene's SH degree, fixed by the root chunk (0: the scene has no SH buffer).
  int shDegree = 0;
  // Pages wanted before the first view is revealed: min(chunks, 8).
  int revealTargetPages = 0;
  // The renderer's paging limits, copied when the scene is installed.
  RADPagingLimits limits;

  // Chunks waiting to be loaded, in priority order, and the last ordered request.
  std::vector<std::uint32_t> pendingChunks;
  std::set<std::uint32_t> pendingSet;
  std::vector<std::int64_t> lastRequestedOrdered;
  std::set<std::int64_t> lastRequested;
  std::uint64_t chunkEventCounter = 0;  // chunk loads and re-uses
  // Splats left out (empty records) for a value that is not finite, summed over every chunk load
  // (a chunk loaded again counts again), and whether the view was told of such splats: once per
  // scene, by the installed scene for the root chunk or by the first cycle that meets them.
  std::int64_t nonFiniteSplatsLoaded = 0;
  bool nonFiniteNoted = false;

  // Processing cycles so far, the chunks that failed, and the cycles a chunk's bytes were awaited.
  std::uint64_t cycle = 0;
  std::map<std::int64_t, RADChunkFailure> failures;
  std::map<std::int64_t, int> cacheWaits;
  // Per page: used by the newest cut (bit 0) or by the cut before it (bit 1). The draw order of
  // either may be on screen, so neither's pages are refilled.
  std::vector<std::uint8_t> drawnPages;

  // What the frame reads: whether chunks are waiting (it keeps cutting while they are).
  std::atomic<bool> hasPendingChunks{false};

  // Per page: the value of pageWriteCount when the device page was last written, 0 if never since
  // the scene was installed. A view that copies the buffer compares these to copy only the pages
  // that changed. Written on the sort queue once the page's bytes are in the device buffer and
  // read elsewhere, both under the lock of the renderer's sort scheduler.
  std::vector<std::uint64_t> pageWriteStamps;
  std::uint64_t pageWriteCount = 0;

  std::int64_t chunkCount() const { return static_cast<std::int64_t>(meta.chunks.size()); }
};

}  // namespace nimbrel
