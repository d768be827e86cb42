// Paged RAD streaming without a device: the page budget, request order, LRU stamps, the pages
// that must not be refilled, chunk loads into pages and the bounded cycle with its back-off, over
// RAD files held in memory.
#include "app/renderer/paging/rad_paging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>
#include <map>

#include "app/base/test_support.h"
#include "app/rad/http_rad_chunk_source.h"
#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_errors.h"
#include "app/rad/rad_reader.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/paging/rad_paged_test_file.h"

namespace nimbrel {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Reads of the listed chunks fail, as a server would answer them; the rest come from memory.
class FlakySource : public RADChunkSource {
 public:
  explicit FlakySource(const std::vector<std::uint8_t>& bytes) : inner_(bytes) {}
  std::int64_t length() const override { return inner_.length(); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    for (const auto& [start, end] : failing) {
      if (offset >= start && offset < end) {
        ++failedReads;
        throw radError(RADErrorCode::httpStatus, "RAD: HTTP 404");
      }
    }
    return inner_.read(offset, count);
  }
  void cancel() override {}

  std::vector<std::pair<std::int64_t, std::int64_t>> failing;
  int failedReads = 0;

 private:
  MemoryRADChunkSource inner_;
};

// Each page as last written: the chunk's first record and the page's SH range.
struct RecordingWriter : RADPageWriter {
  void writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t> sh) override {
    writes.push_back({page, chunk.chunkIndex});
    pageSH[page].assign(sh.begin(), sh.end());
    splats[chunk.chunkIndex] = chunk.splatRecords;
  }
  std::vector<std::pair<int, std::int64_t>> writes;  // (page, chunk)
  std::map<int, std::vector<std::uint16_t>> pageSH;
  std::map<std::int64_t, std::vector<Splat>> splats;  // per chunk, its records as last written
};

struct Paging {
  Paging(int chunks, int shDegree, int maxPages) : Paging(testing::pagedRADFile(chunks, shDegree), maxPages) {}
  Paging(const std::vector<std::uint8_t>& file, int maxPages) {
    source = std::make_shared<FlakySource>(file);
    metadata = readRADMetadata(*source);
    state = makeRADPagedState(source, metadata, maxPages);
  }
  void block(std::int64_t chunk) {
    const auto& range = metadata.meta.chunks[static_cast<std::size_t>(chunk)];
    source->failing.push_back({metadata.chunksStart + range.offset, metadata.chunksStart + range.offset + range.bytes});
  }
  void load(std::int64_t chunk) { ASSERT_EQ(loadRADChunk(*state, chunk, {}, writer), RADChunkLoad::loaded); }

  std::shared_ptr<FlakySource> source;
  RADMetadataRead metadata;
  std::shared_ptr<RADPagedState> state;
  RecordingWriter writer;
};

TEST(RADPaging, PageBudgetFollowsMemoryWithAFloorAndTheFilesChunks) {
  struct Case {
    std::uint64_t memory;
    std::int64_t splats, chunks;
    int pages;
  };
  for (const Case& c : {Case{16 * GiB, 1000 * kRADPageSplats, 1000, 170}, Case{8 * GiB, 1000 * kRADPageSplats, 1000, 96},
                        Case{16 * GiB, 50 * kRADPageSplats, 50, 50}, Case{1 * GiB, 50 * kRADPageSplats, 50, 50},
                        Case{16 * GiB, 1, 1, 1}, Case{16 * GiB, 10, 0, 1}}) {
    EXPECT_EQ(radPagedPageCount(c.memory, c.splats, c.chunks), c.pages) << c.memory << " " << c.chunks;
  }
}

TEST(RADPaging, OnlyChunksOfOnePageAtTheirPlaceCanPage) {
  RADMeta meta;
  EXPECT_FALSE(radChunksFitPages(meta));
  meta.chunks = {{0, 10, 0, 65536}, {10, 10, 65536, 20}};
  EXPECT_TRUE(radChunksFitPages(meta));
  meta.chunks[1].base = 60000;
  EXPECT_FALSE(radChunksFitPages(meta));
  meta.chunks[1].base.reset();
  meta.chunks[0].count = 65537;
  EXPECT_FALSE(radChunksFitPages(meta));
}

// The first view's reveal waits for at most as many chunks as the pages hold at once, and for no
// more than eight. Only the file's chunk list counts, so no file is made.
TEST(RADPaging, TheRevealTargetIsNeverMoreThanThePages) {
  struct Case {
    int chunks, pages, target;
  };
  for (const Case c : {Case{5, 2, 2}, Case{5, 5, 5}, Case{3, 1, 1}, Case{2, 2, 2}, Case{20, 12, 8}}) {
    RADMetadataRead metadata;
    metadata.meta.chunks.resize(static_cast<std::size_t>(c.chunks));
    EXPECT_EQ(makeRADPagedState(nullptr, metadata, c.pages)->revealTargetPages, c.target)
        << c.chunks << " chunks, " << c.pages << " pages";
  }
}

TEST(RADPaging, RequestsStartAtTheRootFillTheRevealThenFollowTheCut) {
  auto state = std::make_shared<RADPagedState>();
  state->meta.chunks.resize(20);
  state->chunkToPage.assign(20, -1);
  state->revealTargetPages = 8;
  const std::vector<std::uint32_t> wanted{5, 5, 9, 25};
  EXPECT_EQ(orderedChunkRequests(*state, wanted), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 9}));
  // Once the reveal's pages are resident only the cut's chunks follow the root.
  for (int c = 0; c < 8; ++c) state->chunkToPage[static_cast<std::size_t>(c)] = c;
  EXPECT_EQ(orderedChunkRequests(*state, wanted), (std::vector<std::int64_t>{0, 5, 9}));
}

TEST(RADPaging, RequestUpdateStampsTheFirstRequestNewestAndQueuesOnlyWithinTheBudget) {
  Paging p(3, 0, 2);
  p.state->revealTargetPages = 0;
  p.load(0);
  p.load(1);
  // [1, 0, 2]: both resident pages are refreshed, chunk 1 newest; chunk 2 lies beyond the two
  // pages and is not queued.
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{1, 2});
  EXPECT_EQ(p.state->lastRequestedOrdered, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_GT(p.state->pageLru[0], p.state->pageLru[1]);
  EXPECT_TRUE(p.state->pendingChunks.empty());
  EXPECT_FALSE(p.state->hasPendingChunks);
  // A resident chunk asked for again is only re-stamped.
  const std::uint64_t events = p.state->chunkEventCounter;
  EXPECT_EQ(loadRADChunk(*p.state, 1, {}, p.writer), RADChunkLoad::refreshed);
  EXPECT_EQ(p.state->pageLru[1], p.state->lruTick);
  EXPECT_EQ(p.state->chunkEventCounter, events + 1);
  EXPECT_EQ(p.writer.writes.size(), 2u);

  Paging wide(3, 0, 3);
  wide.state->revealTargetPages = 0;
  wide.load(0);
  applyRADChunkRequests(*wide.state, std::vector<std::uint32_t>{2, 1});
  EXPECT_EQ(wide.state->pendingChunks, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_TRUE(wide.state->hasPendingChunks);
}

TEST(RADPaging, VictimsAreLeastRecentlyUsedNeverTheRootNorADrawnPage) {
  Paging p(4, 0, 3);
  p.load(0);
  p.load(1);
  p.load(2);
  ASSERT_EQ(p.state->rootPage, 0);
  stampRADPage(*p.state, 1);  // page 2 is now the oldest besides the root
  EXPECT_EQ(chooseRADPage(*p.state, {0}), 2);
  // Protected chunks are passed over while another page is free of protection.
  EXPECT_EQ(chooseRADPage(*p.state, {0, 2}), 1);
  // Everything protected: the lowest page other than the root's.
  EXPECT_EQ(chooseRADPage(*p.state, {0, 1, 2}), 1);
  // A page the drawn cut uses is never refilled, protected or not.
  noteDrawnCut(*p.state, std::vector<std::uint32_t>{0, (1u << 16) | 7});
  EXPECT_EQ(chooseRADPage(*p.state, {0, 1, 2}), 2);
  EXPECT_EQ(chooseRADPage(*p.state, {0}), 2);
  // The pages of the order on screen stay drawn until a newer cut's order replaces it.
  noteCutSorted(*p.state);
  noteDrawnCut(*p.state, std::vector<std::uint32_t>{(2u << 16) | 3});
  EXPECT_EQ(chooseRADPage(*p.state, {0}), std::nullopt);
  noteCutSorted(*p.state);
  noteDrawnCut(*p.state, std::vector<std::uint32_t>{(2u << 16) | 3});
  EXPECT_EQ(chooseRADPage(*p.state, {0}), 1);

  // Loading chunk 3 refills page 1: chunk 1 leaves the table.
  EXPECT_EQ(loadRADChunk(*p.state, 3, {0}, p.writer), RADChunkLoad::loaded);
  EXPECT_EQ(p.state->chunkToPage, (std::vector<std::int32_t>{0, -1, 2, 1}));
  EXPECT_EQ(p.state->pageToChunk, (std::vector<std::int32_t>{0, 3, 2}));
  EXPECT_EQ(p.state->pageFillCounts[1], 300);

  // A single page holds the root and is never given up.
  Paging single(2, 0, 1);
  single.load(0);
  EXPECT_EQ(loadRADChunk(*single.state, 1, {}, single.writer), RADChunkLoad::noPage);
  EXPECT_EQ(single.state->chunkToPage[0], 0);
}

TEST(RADPaging, TheProtectedHeadIsTheRootAndTheFirstRequestsWithinThePages) {
  Paging p(4, 0, 3);
  p.state->lastRequestedOrdered = {0, 3, 2, 1};
  EXPECT_EQ(protectedChunks(*p.state, 1024), (std::set<std::int64_t>{0, 3}));  // maxPages - 1 = 2
  EXPECT_EQ(protectedChunks(*p.state, 1), (std::set<std::int64_t>{0}));
  p.state->lastRequestedOrdered = {};
  EXPECT_EQ(protectedChunks(*p.state, 1024), (std::set<std::int64_t>{0}));
}

TEST(RADPaging, AFailedDecodeLeavesTheChosenPageFree) {
  Paging p(3, 0, 2);
  p.load(0);
  p.load(1);
  p.block(2);
  EXPECT_THROW(loadRADChunk(*p.state, 2, {0}, p.writer), PlatformError);
  EXPECT_EQ(p.state->pageToChunk, (std::vector<std::int32_t>{0, -1}));
  EXPECT_EQ(p.state->chunkToPage, (std::vector<std::int32_t>{0, -1, -1}));
}

// A page refilled by a chunk without stored SH must not keep the evicted chunk's SH.
TEST(RADPaging, AChunkWhoseSHIsNotStoredZeroesItsPagesSH) {
  RADPagedChunk chunk;
  chunk.count = 2;
  chunk.shDegree = 1;
  chunk.shCoefficients = std::vector<float>(18, 0.5f);
  const auto stored = pagedSHHalves(1, chunk, 4);
  ASSERT_EQ(stored.size(), 36u);
  EXPECT_EQ(std::count(stored.begin(), stored.begin() + 18, std::uint16_t{0x3800}), 18);  // 0.5
  EXPECT_EQ(std::count(stored.begin() + 18, stored.end(), 0), 18);

  // Another degree, a short list, no SH at all.
  const std::function<void(RADPagedChunk&)> unstored[] = {
      [](RADPagedChunk& c) { c.shDegree = 2; }, [](RADPagedChunk& c) { c.shCoefficients->resize(17); },
      [](RADPagedChunk& c) { c.shCoefficients.reset(), c.shDegree = 0; }};
  for (const auto& change : unstored) {
    RADPagedChunk other = chunk;
    change(other);
    const auto zeros = pagedSHHalves(1, other, 4);
    ASSERT_EQ(zeros.size(), 36u);
    EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), 36);
  }
  EXPECT_TRUE(pagedSHHalves(0, chunk, 4).empty());
}

TEST(RADPaging, ACycleLoadsAtMostItsLimitAndTriesEachPendingChunkOnce) {
  Paging p(6, 0, 6);
  p.load(0);
  p.state->revealTargetPages = 0;
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{5, 4, 3, 2, 1});
  RADPagingCycle cycle = processPendingRADChunks(*p.state, {1024, 2}, p.writer);
  EXPECT_EQ(cycle.loaded, 2);
  EXPECT_EQ(p.state->pendingChunks, (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_GE(p.state->chunkToPage[5], 0);
  EXPECT_GE(p.state->chunkToPage[4], 0);
  // A chunk that became resident meanwhile costs an attempt, not a load.
  p.load(3);
  cycle = processPendingRADChunks(*p.state, {1024, 16}, p.writer);
  EXPECT_EQ(cycle.attempts, 3);
  EXPECT_EQ(cycle.loaded, 2);
  EXPECT_FALSE(p.state->hasPendingChunks);
}

// A chunk that keeps failing backs off and is given up with its error, so the view can go idle.
TEST(RADPaging, AFailingChunkBacksOffAndIsGivenUpWithItsError) {
  Paging p(3, 0, 3);
  p.load(0);
  p.load(1);
  p.block(2);
  std::vector<std::uint64_t> failedAt;
  std::vector<std::string> errors;
  for (int cut = 0; cut < 40; ++cut) {
    applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{2});
    const int before = p.source->failedReads;
    const RADPagingCycle cycle = processPendingRADChunks(*p.state, {1024, 16}, p.writer);
    if (p.source->failedReads > before) failedAt.push_back(p.state->cycle);
    errors.insert(errors.end(), cycle.errors.begin(), cycle.errors.end());
  }
  // Tried at once, then after 1, 2, 4 and 8 skipped cycles; then never again.
  EXPECT_EQ(failedAt, (std::vector<std::uint64_t>{1, 3, 6, 11, 20}));
  EXPECT_EQ(errors, std::vector<std::string>{"RAD chunk 2 failed: RAD: HTTP 404"});
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(p.state->pendingChunks.empty());
  EXPECT_FALSE(p.state->hasPendingChunks);
}

// A chunk holding a splat with a value that is not finite loads like any other, that splat's
// record empty, and the cycle counts it for the view's note; it is neither failed nor retried.
TEST(RADPaging, AChunkWithASplatThatIsNotFiniteLoadsAndIsCounted) {
  RADTestSplats splats = makeTestSplats(2 * kRADPageSplats + 300, 0, true, 11);
  const std::size_t damaged = 2 * kRADPageSplats + 7;
  splats.centers[3 * damaged] = std::nanf("");
  splats.centers[3 * (damaged + 1) + 2] = -INFINITY;
  const std::vector<std::uint8_t> file = assembleRADFile(makeTestFile(splats, kRADPageSplats));
  Paging p(file, 3);
  p.load(0);
  p.state->revealTargetPages = 0;
  EXPECT_EQ(p.state->nonFiniteSplatsLoaded, 0);
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{2, 1});
  const RADPagingCycle cycle = processPendingRADChunks(*p.state, {1024, 16}, p.writer);
  EXPECT_EQ(cycle.loaded, 2);
  EXPECT_TRUE(cycle.errors.empty());
  EXPECT_EQ(cycle.nonFiniteSplats, 2);
  EXPECT_TRUE(p.state->failures.empty());
  EXPECT_FALSE(p.state->hasPendingChunks);
  ASSERT_GE(p.state->chunkToPage[2], 0);
  const std::vector<Splat>& page = p.writer.splats.at(2);
  ASSERT_EQ(page.size(), 300u);
  // The records the whole-file read gives, where those two are the empty one.
  const RADDecodedScene whole = decodeRADContainer(file, INT64_MAX, true);
  EXPECT_EQ(whole.nonFiniteSplats, 2);
  const Splat empty{};
  EXPECT_EQ(std::memcmp(&page[7], &empty, sizeof(Splat)), 0);
  EXPECT_EQ(std::memcmp(&page[8], &empty, sizeof(Splat)), 0);
  EXPECT_EQ(std::memcmp(page.data(), &whole.splats[2 * kRADPageSplats], 300 * sizeof(Splat)), 0);
  // Nothing new this cycle: nothing counted.
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{2, 1});
  EXPECT_EQ(processPendingRADChunks(*p.state, {1024, 16}, p.writer).nonFiniteSplats, 0);
}

TEST(RADPaging, TheProtectedHeadSurvivesACycleThatNeedsAPage) {
  Paging p(4, 0, 3);
  p.state->revealTargetPages = 0;
  p.load(0);
  p.load(1);
  p.load(2);
  // The cut wants 2 first, then 3: chunk 2 is in the head and chunk 1, older, gives its page.
  stampRADPage(*p.state, 1);
  applyRADChunkRequests(*p.state, std::vector<std::uint32_t>{2, 3});
  EXPECT_EQ(p.state->pendingChunks, (std::vector<std::uint32_t>{3}));
  const RADPagingCycle cycle = processPendingRADChunks(*p.state, {1024, 16}, p.writer);
  EXPECT_EQ(cycle.loaded, 1);
  EXPECT_EQ(p.state->chunkToPage, (std::vector<std::int32_t>{0, -1, 2, 1}));
}

// Over HTTP a cycle starts the fetches of the chunks ahead and decodes only cached chunks; the
// others wait for a later cycle at the end of the list.
TEST(RADPaging, OverHttpACycleFetchesAheadAndDecodesOnlyCachedChunks) {
  const base::testing::TemporaryFolder cache;
  const auto& file = testing::pagedRADFile(3, 0);
  const std::string content(file.begin(), file.end());
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content, r); });
  HttpRADChunkSourceOptions options;
  options.cacheBase = cache.path();
  const auto source = HttpRADChunkSource::open(server.url("/paged.rad"), options);
  const RADMetadataRead metadata = readRADMetadata(*source);
  const auto state = makeRADPagedState(source, metadata, 3);
  EXPECT_EQ(radPagedLoadsPerCycle(*source, 4), 16);
  EXPECT_EQ(radPagedLoadsPerCycle(MemoryRADChunkSource(file), 4), 4);
  RecordingWriter writer;
  ASSERT_EQ(loadRADChunk(*state, 0, {}, writer), RADChunkLoad::loaded);
  applyRADChunkRequests(*state, {});
  ASSERT_EQ(state->pendingChunks, (std::vector<std::uint32_t>{1, 2}));

  const RADPagingCycle first = processPendingRADChunks(*state, {1024, 16}, writer);
  EXPECT_EQ(first.prefetched, (std::vector<std::int64_t>{1, 2}));
  int loaded = first.loaded;
  const auto deadline = std::chrono::steady_clock::now() + kTestWaitBound;
  while (source->inFlightCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  loaded += processPendingRADChunks(*state, {1024, 16}, writer).loaded;
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(residentChunkCount(*state), 3);
}

TEST(RADPaging, PagedCutRefinesIntoResidentChunksAndReportsTheRest) {
  Paging p(3, 0, 3);
  // Host pages as the renderer holds them.
  std::vector<CompactLodNode> nodes(3 * kRADPageSplats);
  struct NodeWriter : RADPageWriter {
    std::vector<CompactLodNode>& nodes;
    explicit NodeWriter(std::vector<CompactLodNode>& n) : nodes(n) {}
    void writePage(int page, const RADPagedChunk& chunk, std::span<const std::uint16_t>) override {
      std::copy(chunk.lodNodes.begin(), chunk.lodNodes.end(), nodes.begin() + page * kRADPageSplats);
    }
  } writer(nodes);
  ASSERT_EQ(loadRADChunk(*p.state, 0, {}, writer), RADChunkLoad::loaded);
  const Vec3 eye{0, 0, 0};
  RADPagedCut cut = traverseLodCpuPaged(*p.state, nodes.data(), 3 * kRADPageSplats, 200000, eye, 100.0f, 0.0f);
  // Chunk 0's deepest refinable parents have children in chunk 1 (heap tree: 2i + 1, 2i + 2).
  EXPECT_EQ(cut.wanted, (std::vector<std::uint32_t>{0, 1}));
  for (const std::uint32_t node : cut.selection) EXPECT_LT(node, kRADPageSplats);
  ASSERT_EQ(loadRADChunk(*p.state, 1, {}, writer), RADChunkLoad::loaded);
  cut = traverseLodCpuPaged(*p.state, nodes.data(), 3 * kRADPageSplats, 200000, eye, 100.0f, 0.0f);
  EXPECT_TRUE(std::any_of(cut.selection.begin(), cut.selection.end(), [](std::uint32_t n) { return n >> 16 == 1; }));
  EXPECT_EQ(cut.wanted, (std::vector<std::uint32_t>{0, 1, 2}));
  // Without the root page there is nothing to cut.
  p.state->rootPage.reset();
  EXPECT_TRUE(traverseLodCpuPaged(*p.state, nodes.data(), 3 * kRADPageSplats, 1000, eye, 1.0f, 0.0f).selection.empty());
}

}  // namespace
}  // namespace nimbrel
