// SplatRenderer streaming RAD files page by page, headless on PoCL: the paged road of the load,
// LOD jobs that ask for chunks and load them at their end, the one reveal, a page budget smaller
// than the file, and the same over a loopback HTTP server, honest or failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "app/base/test_support.h"
#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_reader.h"
#include "app/rad/test_http_server.h"
#include "app/renderer/paging/rad_paged_test_file.h"
#include "app/renderer/paging/rad_paging.h"
#include "app/renderer/renderer_test_loop.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

using testing::RendererLoad;

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class PagedRADRendererLoad : public RendererLoad {
 protected:
  void SetUp() override {
    RendererLoad::SetUp();
    renderer->callbacks().onInitialRADRevealReady = [this] { ++revealed; };
    renderer->settings().maxSplatBudget = 200000;
    renderer->setInitialAnimationComplete(true);
  }

  bool isPaged() { return renderer->sceneSnapshot()->paged != nullptr; }

  // What the page table and the tree's host copy hold, copied on the sort queue: they belong to
  // its jobs, so the test reads them there, behind the jobs already queued.
  struct PageTable {
    int maxPages = 0;
    std::vector<std::int32_t> chunkToPage, pageToChunk;
    std::vector<std::int64_t> pageFillCounts;
    std::vector<std::uint32_t> pendingChunks;
    std::vector<CompactLodNode> nodes;  // every page's nodes, as the CPU cut reads them
    int residentChunks() const {
      return static_cast<int>(std::count_if(chunkToPage.begin(), chunkToPage.end(), [](std::int32_t p) { return p >= 0; }));
    }
  };
  PageTable pageTable() {
    const auto scene = renderer->sceneSnapshot();
    return renderer->sortDispatchQueue()
        .submit([scene] {
          const RADPagedState& state = *scene->paged;
          return PageTable{state.maxPages, state.chunkToPage, state.pageToChunk, state.pageFillCounts, state.pendingChunks,
                           std::vector<CompactLodNode>(scene->nodes, scene->nodes + scene->splatCount)};
        })
        .get();
  }

  // Runs forced LOD jobs for the current eye until no chunk is pending (or `limit` jobs when
  // `untilIdle` is clear); returns the jobs run.
  int runCycles(int limit, bool untilIdle = true) {
    for (int i = 1; i <= limit; ++i) {
      renderer->requestSort(frameUniforms(), cameraPose(renderer->camera()).eye, now, 0, true);
      waitForIdleSort();
      now += 0.2;
      if (untilIdle && !renderer->hasPendingPages()) return i;
    }
    return limit;
  }

  // Every resident page holds its chunk's splats and nodes as the whole-file reader decodes them.
  void expectPagesHoldTheirChunks(const std::vector<std::uint8_t>& file) {
    const RADDecodedScene expected = decodeRADContainer(file, INT64_MAX, true);
    const PageTable table = pageTable();
    const auto splats = download<Splat>(*renderer->sceneSnapshot()->splats, static_cast<std::size_t>(renderer->stats().splatCount));
    for (std::size_t c = 0; c < table.chunkToPage.size(); ++c) {
      const std::int32_t page = table.chunkToPage[c];
      if (page < 0) continue;
      const auto slot = static_cast<std::size_t>(page) * kRADPageSplats;
      const auto fill = static_cast<std::size_t>(table.pageFillCounts[static_cast<std::size_t>(page)]);
      const std::size_t from = c * kRADPageSplats;
      EXPECT_EQ(std::memcmp(&splats[slot], &expected.splats[from], fill * sizeof(Splat)), 0) << "chunk " << c;
      EXPECT_EQ(std::memcmp(&table.nodes[slot], &(*expected.lodNodes)[from], fill * sizeof(CompactLodNode)), 0)
          << "chunk " << c;
    }
  }

  // The published order draws exactly the paged cut for the current eye (the reference cut made
  // on the sort queue, which owns the page table it reads).
  void expectThePagedCutIsDrawn() {
    const Uniforms u = frameUniforms();
    const Vec3 eye = cameraPose(renderer->camera()).eye;
    renderer->requestSort(u, eye, now, 0, true);
    waitForIdleSort();
    const float lodScale = renderer->settings().lodQualityMultiplier * SplatRenderer::pagedRadLodScaleBoost;
    const std::int64_t budget = renderer->settings().maxSplatBudget;
    const RADPagedCut cut = renderer->sortDispatchQueue()
                                .submit([scene = renderer->sceneSnapshot(), budget, eye, lodScale, pixelScale = lodPixelScale(u)] {
                                  return traverseLodCpuPaged(*scene->paged, scene->nodes, scene->splatCount, budget, eye,
                                                             lodScale, pixelScale);
                                })
                                .get();
    ASSERT_FALSE(cut.selection.empty());
    expectPublishedOrderIsCut(u, cut.selection);
  }

  int revealed = 0;
};

TEST_F(PagedRADRendererLoad, AFileWithATreeStreamsIntoPagesAndRevealsOnce) {
  const auto& file = testing::pagedRADFile(3, 1);
  loadAndWait(write(file, "paged.rad"));
  ASSERT_EQ(completed, 1) << printed.str();
  ASSERT_TRUE(isPaged());
  EXPECT_EQ(renderer->stats().splatCount, 3 * kRADPageSplats);
  EXPECT_TRUE(renderer->stats().hasLodTree);
  EXPECT_TRUE(renderer->settings().useAggressiveRadPagedPolicy);
  // The root's SH degree is the scene's, and its buffer came with the installed scene.
  EXPECT_EQ(renderer->stats().shDegree, 1);
  ASSERT_TRUE(renderer->sceneSnapshot()->shCoef);
  const PageTable installed = pageTable();
  EXPECT_EQ(installed.chunkToPage, (std::vector<std::int32_t>{0, -1, -1}));
  // The reveal waits for min(chunks, 8) pages; the set-up queued them.
  EXPECT_TRUE(renderer->isInitialRADRevealPending());
  EXPECT_EQ(installed.pendingChunks, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(renderer->hasPendingPages());
  main.runAll();
  EXPECT_EQ(revealed, 0);

  // The first job's end loads what it asked for; the next cut refines into it.
  runCycles(1);
  EXPECT_EQ(pageTable().residentChunks(), 3);
  main.runAll();
  EXPECT_EQ(revealed, 1);
  expectPagesHoldTheirChunks(file);
  expectThePagedCutIsDrawn();
  runCycles(3);
  main.runAll();
  EXPECT_EQ(revealed, 1);

  // The chunks' SH landed in their pages: the root's first splat has the file's first values.
  const RADDecodedScene expected = decodeRADContainer(file, INT64_MAX, true);
  const auto halves = download<std::uint16_t>(*renderer->sceneSnapshot()->shCoef, 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(halves[static_cast<std::size_t>(i)], floatToHalf((*expected.shCoefficients)[static_cast<std::size_t>(i)])) << i;
}

// With fewer pages than chunks the root stays, and a page the order on screen draws is never
// refilled under it; once no page can be given up the view goes idle rather than churn.
TEST_F(PagedRADRendererLoad, ASmallPageBudgetNeverRefillsTheRootOrTheDrawnPages) {
  const auto& file = testing::pagedRADFile(5, 0);
  renderer->settings().radPagedPageLimit = 2;
  loadAndWait(write(file, "paged.rad"));
  ASSERT_EQ(completed, 1) << printed.str();
  EXPECT_EQ(pageTable().maxPages, 2);
  EXPECT_EQ(renderer->stats().splatCount, 2 * kRADPageSplats);
  for (int i = 0; i < 6; ++i) {
    std::map<std::size_t, std::int32_t> drawn;  // page -> chunk, of the order on screen
    if (renderer->stats().visibleCountForDraw > 0) {
      const PageTable before = pageTable();
      for (const DepthIndex& d : publishedOrder()) {
        if (const std::int32_t chunk = before.pageToChunk[d.index >> 16]; chunk >= 0) drawn[d.index >> 16] = chunk;
      }
    }
    runCycles(1);
    const PageTable after = pageTable();
    EXPECT_EQ(after.chunkToPage[0], 0);
    for (const auto& [page, chunk] : drawn) EXPECT_EQ(after.pageToChunk[page], chunk) << "page " << page;
    // The new order only draws slots its chunk filled.
    for (const DepthIndex& d : publishedOrder()) {
      const std::size_t page = d.index >> 16;
      ASSERT_LT(page, 2u);
      ASSERT_LT(d.index & 0xFFFF, after.pageFillCounts[page]);
    }
  }
  EXPECT_EQ(pageTable().residentChunks(), 2);
  EXPECT_FALSE(renderer->hasPendingPages());
  expectPagesHoldTheirChunks(file);
  main.runAll();
  // The first view waits for what two pages hold, not for five chunks they never hold at once.
  EXPECT_EQ(revealed, 1);
  EXPECT_FALSE(renderer->isInitialRADRevealPending());
}

// Splats with a value that is not finite stream in like any other, drawing nothing; the view is
// told once per scene: with the installed scene when the root chunk holds some, else when the
// first chunk holding some streams in (one chunk per cycle here, so the later one is not told).
TEST_F(PagedRADRendererLoad, DamagedSplatsStreamInAndAreToldOncePerScene) {
  std::vector<std::pair<std::int64_t, bool>> told;
  renderer->callbacks().onSplatsLeftOut = [&](std::int64_t count, bool streamed) { told.emplace_back(count, streamed); };
  renderer->settings().radPagedMaxLoadsPerCycle = 1;
  const struct {
    const char* name;
    std::vector<std::size_t> damaged;  // scene indices of splats whose centre is NaN
    std::vector<std::pair<std::int64_t, bool>> toldAtLoad, toldAfter;
  } cases[] = {
      {"root chunk", {5, 6, kRADPageSplats + 9}, {{2, true}}, {{2, true}}},
      {"later chunks", {kRADPageSplats + 9, 2 * kRADPageSplats + 3}, {}, {{1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    RADTestSplats splats = makeTestSplats(2 * kRADPageSplats + 300, 0, true, 11);
    for (const std::size_t i : c.damaged) splats.centers[3 * i + 1] = std::nanf("");
    const std::vector<std::uint8_t> file = assembleRADFile(makeTestFile(splats, kRADPageSplats));
    const int before = completed;
    loadAndWait(write(file, std::string("damaged-") + std::to_string(before) + ".rad"));
    ASSERT_EQ(completed, before + 1) << printed.str();
    ASSERT_TRUE(isPaged());
    EXPECT_EQ(told, c.toldAtLoad);
    runCycles(20);
    main.runAll();
    EXPECT_EQ(pageTable().residentChunks(), 3);
    EXPECT_EQ(told, c.toldAfter);
    expectPagesHoldTheirChunks(file);
  }
}

TEST_F(PagedRADRendererLoad, WithPagingOffTheFileIsReadWhole) {
  const auto path = write(testing::pagedRADFile(2, 0), "paged.rad");
  renderer->settings().paged = false;
  loadAndWait(path);
  ASSERT_EQ(completed, 1);
  EXPECT_FALSE(isPaged());
  EXPECT_EQ(renderer->stats().splatCount, kRADPageSplats + 300);
}

class PagedRADOverHttp : public PagedRADRendererLoad {
 protected:
  const base::testing::FreshCacheFolder cache;
};

TEST_F(PagedRADOverHttp, AnHonestRangeServerRevealsTheScene) {
  const auto& file = testing::pagedRADFile(3, 0);
  const std::string content = text(file);
  TestHttpServer server([&](const TestHttpRequest& r) { return serveRange(content, r); });
  loadAndWait(server.url("/scenes/paged.rad"));
  ASSERT_EQ(completed, 1) << printed.str();
  EXPECT_EQ(renderer->settings().radPagedMaxLoadsPerCycle, 16);
  ASSERT_TRUE(isPaged());
  // Chunks are decoded only once their bytes are cached, so a cycle never waits on the network.
  EXPECT_LE(runCycles(40), 40);
  EXPECT_EQ(pageTable().residentChunks(), 3);
  main.runAll();
  EXPECT_EQ(revealed, 1);
  expectPagesHoldTheirChunks(file);
}

TEST_F(PagedRADOverHttp, FailingRangesShowTheNetworkTextsAndStopBeingAskedFor) {
  const auto& file = testing::pagedRADFile(3, 0);
  const std::string content = text(file);
  const RADMetadataRead metadata = [&] {
    MemoryRADChunkSource source(file);
    return readRADMetadata(source);
  }();
  const auto chunkStart = [&](int c) { return metadata.chunksStart + metadata.meta.chunks[static_cast<std::size_t>(c)].offset; };
  struct Fault {
    const char* name;
    std::function<TestHttpReply(const TestHttpRequest&)> reply;
    std::string text;
  };
  const auto startOf = [](const TestHttpRequest& r) { return std::stoll(r.header("range").substr(6)); };
  const std::vector<Fault> faults{
      {"404", [](const TestHttpRequest&) { TestHttpReply reply; reply.status = 404; return reply; }, "RAD: HTTP 404"},
      {"short body",
       [&](const TestHttpRequest& r) {
         TestHttpReply reply = serveRange(content, r);
         reply.body.resize(reply.body.size() / 2);
         return reply;
       },
       "RAD: short range read"},
      {"wrong Content-Range",
       [&](const TestHttpRequest& r) {
         TestHttpReply reply = serveRange(content, r);
         for (auto& [name, value] : reply.headers) {
           if (name == "Content-Range") value = "bytes 0-9/" + std::to_string(content.size());
         }
         return reply;
       },
       "RAD: invalid HTTP response"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Chunk 2's block fails; the metadata and the other chunks are served.
    TestHttpServer server([&](const TestHttpRequest& r) {
      if (!r.header("range").empty() && startOf(r) == chunkStart(2)) return fault.reply(r);
      return serveRange(content, r);
    });
    printed.str("");
    completed = 0;
    revealed = 0;
    loadAndWait(server.url(std::string("/scenes/paged-") + std::to_string(&fault - faults.data()) + ".rad"));
    ASSERT_EQ(completed, 1) << printed.str();
    // Backing off empties the queue between tries; the frame's periodic cuts go on asking until
    // the fifth failure gives the chunk up and prints its error (well within 60 cycles).
    const std::string givenUp = "RAD chunk 2 failed: " + fault.text;
    for (int i = 0; i < 60 && printed.str().find(givenUp) == std::string::npos; ++i) runCycles(1, false);
    const PageTable table = pageTable();
    EXPECT_EQ(table.chunkToPage[1], 1);
    EXPECT_EQ(table.chunkToPage[2], -1);
    EXPECT_NE(printed.str().find(givenUp), std::string::npos) << printed.str();
    // Given up: later cuts no longer ask for it.
    runCycles(2);
    EXPECT_FALSE(renderer->hasPendingPages());
  }
}

}  // namespace
}  // namespace nimbrel
