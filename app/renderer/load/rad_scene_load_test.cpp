/*
 * Drives loadRAD against a fake renderer and in-memory RAD files, then checks what was read,
 * built, posted and installed. A test serves a file, sets the renderer's switches and memory, runs
 * the load, and drains the main queue to see the scene arrive. Checks made before the drain show
 * what the load task did by itself; those after it show what the main thread received. Expected
 * splats come from decoding the same bytes with decodeRADContainer. The last part ties each
 * failure code to the message the viewer shows.
 */
#include "app/renderer/load/rad_scene_load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "app/base/test_support.h"
#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_errors.h"
#include "app/rad/rad_reader.h"
#include "app/rad/rad_test_expect.h"
#include "app/rad/rad_test_file.h"
#include "app/renderer/load/fake_renderer_services.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/splat/half.h"

namespace nimbrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Physical memory whose RAD cap is exactly `splats` (1,545 bytes of memory per splat).
std::uint64_t physicalMemoryFor(std::int64_t splats) { return static_cast<std::uint64_t>(splats) * 1545 + 1; }

// The two hooks in options capture this and read source when called, so serve() must come before
// loadRAD. Each serve() makes a new source, which starts the list of reads afresh.
class RADSceneLoad : public ::testing::Test {
 protected:
  // Recording the pause keeps the capped cases from sleeping, and the replaced openSource means
  // the paths given to loadRAD need not exist.
  void SetUp() override {
    options.wait = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
    options.openSource = [this](const std::string& url) {
      opened.push_back(url);
      return source;
    };
  }

  // Serves `file` to the next load.
  void serve(const Bytes& file) { source = std::make_shared<MemoryRADChunkSource>(file); }
  // The figure lives in the renderer, so a test that replaces the renderer must call this again
  // afterwards.
  void setPhysicalMemory(std::uint64_t bytes) {
    renderer.memoryStatistics.physicalMemoryBytes = [bytes] { return bytes; };
  }
  // The chunk index each read after the metadata's fell in; -1 for a read that straddles chunks.
  std::vector<int> chunksRead(const Bytes& file) const {
    const RADMeta meta = readRADHeader(file);
    // Bytes 4 to 7, lowest first, hold the number from which radChunksStart finds where the chunks
    // begin; the chunk offsets in the metadata count from that point.
    const std::int64_t start = radChunksStart(static_cast<std::uint32_t>(file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24));
    std::vector<int> chunks;
    // Read 0 is the metadata's and is skipped.
    for (std::size_t r = 1; r < source->reads.size(); ++r) {
      const auto [offset, count] = source->reads[r];
      int index = -1;
      for (std::size_t c = 0; c < meta.chunks.size(); ++c) {
        const std::int64_t begin = start + meta.chunks[c].offset;
        // The read must lie wholly inside the chunk, both ends included, or the index stays -1 and
        // the comparison with the expected list fails.
        if (offset >= begin && offset + count <= begin + meta.chunks[c].bytes) index = static_cast<int>(c);
      }
      chunks.push_back(index);
    }
    return chunks;
  }

  FakeRendererServices renderer;
  RADLoadOptions options;
  std::shared_ptr<MemoryRADChunkSource> source;
  std::vector<std::string> opened;
  std::vector<std::chrono::nanoseconds> waits;
};

// With the default chunk size of 256, a 700-splat file has three chunks: splats 0 to 255, 256 to
// 511 and 512 to 699. The cap tests rely on these boundaries.
Bytes sceneFile(std::int64_t count, int shDegree, bool tree, std::int64_t chunkSize = 256) {
  return assembleRADFile(makeTestFile(makeTestSplats(count, shDegree, tree, 5), chunkSize));
}

// The plain case: LOD path on, paging off, memory for the whole file. Splats and nodes are
// compared byte for byte with a direct decode, while SH is compared with a tolerance because it is
// stored as half floats.
TEST_F(RADSceneLoad, AWholeFileWithItsTreeInstallsTheFilesSplatsShAndNodes) {
  renderer.paged = false;
  const Bytes file = sceneFile(700, 3, true);
  serve(file);
  loadRAD(renderer, "/data/scene.rad", options);
  EXPECT_EQ(opened, std::vector<std::string>{"/data/scene.rad"});
  EXPECT_TRUE(renderer.calls.empty());  // the file's tree: nothing built
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(renderer.scene.splatBuf, nullptr);  // installed only on the main thread
  // A single entry means no notice was queued ahead of finishLoad.
  ASSERT_EQ(renderer.mainQueue.size(), 1u);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.calls, std::vector<std::string>{"finishLoad 700"});
  EXPECT_TRUE(renderer.notices.empty());
  EXPECT_EQ(renderer.scene.cap, std::nullopt);

  // INT64_MAX sets no limit on the splats, and true asks for the file's nodes as well.
  const RADDecodedScene expected = decodeRADContainer(file, INT64_MAX, true);
  const auto splats = FakeRendererServices::contents<Splat>(renderer.scene.splatBuf);
  ASSERT_EQ(splats.size(), 700u);
  EXPECT_EQ(std::memcmp(splats.data(), expected.splats.data(), 700 * sizeof(Splat)), 0);
  ASSERT_TRUE(renderer.scene.hasLodTree);
  ASSERT_NE(renderer.scene.lodCompactNodesPtr, nullptr);
  EXPECT_EQ(std::memcmp(renderer.scene.lodCompactNodesPtr, expected.lodNodes->data(), 700 * sizeof(CompactLodNode)), 0);
  EXPECT_EQ(renderer.scene.lodNodesBuf->length(), 700 * sizeof(CompactLodNode));
  EXPECT_EQ(renderer.scene.shDegree, 3);
  const auto sh = FakeRendererServices::contents<std::uint16_t>(renderer.scene.shCoefBuf);
  // Degree 3 has 15 coefficients for each of three colour channels, so 45 values a splat.
  ASSERT_EQ(sh.size(), 700u * 45);
  // The samples are the first and last values of splat 0 and one value of splat 699, so a wrong
  // stride or a short copy would show.
  for (std::size_t i : {std::size_t{0}, std::size_t{44}, std::size_t{699 * 45 + 7}}) {
    EXPECT_NEAR(halfToFloat(sh[i]), (*expected.shCoefficients)[i], 1e-3) << i;
  }
  // Every chunk read once, in order, after the metadata.
  EXPECT_EQ(chunksRead(file), (std::vector<int>{0, 1, 2}));
}

// The figures follow from 1,545 bytes a splat, rounded down: 16 GiB is 17,179,869,184 bytes, which
// gives 11,119,656. The rows with that count and one more sit on either side of the limit, where
// the file's tree is kept and then refused. No memory at all gives a plan that keeps nothing; the
// plan itself does not fail, loadRAD does.
TEST(RADWholeFilePlan, MachinesAndScenes) {
  struct Case {
    std::uint64_t physical;
    std::int64_t fileCount;
    bool lod;
    RADWholeFilePlan plan;
  };
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  const Case cases[] = {
      {16 * GiB, 20'000'000, true, {11'119'656, SceneCap{20'000'000, 11'119'656}, false}},
      {16 * GiB, 11'119'656, true, {11'119'656, std::nullopt, true}},
      {16 * GiB, 11'119'657, true, {11'119'656, SceneCap{11'119'657, 11'119'656}, false}},
      {16 * GiB, 500, false, {500, std::nullopt, false}},
      {8 * GiB, 20'000'000, true, {5'559'828, SceneCap{20'000'000, 5'559'828}, false}},
      {0, 10, true, {0, SceneCap{10, 0}, false}},
  };
  for (const Case& c : cases) {
    const RADWholeFilePlan plan = planRADWholeFileLoad(c.fileCount, c.physical, c.lod);
    EXPECT_EQ(plan.kept, c.plan.kept) << c.physical << " " << c.fileCount;
    EXPECT_EQ(plan.cap, c.plan.cap) << c.physical << " " << c.fileCount;
    EXPECT_EQ(plan.useFileTree, c.plan.useFileTree) << c.physical << " " << c.fileCount;
  }
}

// The memory cap on machines of several sizes, scaled down: 1,545 bytes of memory per kept splat.
TEST_F(RADSceneLoad, TheCapKeepsTheFirstSplatsReadsOnlyTheirChunksAndBuildsATree) {
  // cap is what the memory would allow and kept is what the load must deliver, so they differ only
  // when there is room to spare.
  struct Case {
    const char* what;
    std::int64_t cap;
    std::int64_t kept;
    std::vector<int> chunks;  // chunks read after the metadata
  };
  // Chunks are read whole, so the last kept splat decides how many are needed. Keeping 699 still
  // reaches into chunk 2, keeping 300 ends at splat 299 in chunk 1, and keeping 256 ends on the
  // last splat of chunk 0, so chunk 1 must not be touched.
  const Case cases[] = {
      {"room for all", 5000, 700, {0, 1, 2}},
      {"room for exactly all", 700, 700, {0, 1, 2}},
      {"one splat short", 699, 699, {0, 1, 2}},
      {"cut inside the second chunk", 300, 300, {0, 1}},
      {"cut at a chunk's end", 256, 256, {0}},
      {"one splat", 1, 1, {0}},
  };
  const Bytes file = sceneFile(700, 1, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake drops the calls, notices and scene of the row before. It also drops the paging
    // switch and memory figure, which is why both are set after it.
    renderer = FakeRendererServices{};
    renderer.paged = false;
    waits.clear();
    setPhysicalMemory(physicalMemoryFor(c.cap));
    serve(file);
    loadRAD(renderer, "scene.rad", options);
    EXPECT_EQ(chunksRead(file), c.chunks);
    const bool capped = c.kept < 700;
    // The notice goes first, then the pause that lets the viewer show it.
    ASSERT_EQ(renderer.mainQueue.size(), capped ? 2u : 1u);
    EXPECT_EQ(waits, capped ? std::vector<std::chrono::nanoseconds>{kRADCappedNoticeWait}
                            : std::vector<std::chrono::nanoseconds>{});
    // The first task is run by hand to see the state between the two posts. In a capped row that
    // is the notice, with no scene installed yet; in an uncapped row it is finishLoad itself, and
    // the drain below finds nothing left.
    renderer.mainQueue.front()();
    renderer.mainQueue.erase(renderer.mainQueue.begin());
    if (capped) {
      EXPECT_EQ(renderer.notices, (std::vector<SceneCap>{{700, c.kept}}));
      EXPECT_EQ(renderer.scene.splatBuf, nullptr);
    }
    renderer.drainMainQueue();
    EXPECT_EQ(renderer.calls.back(), "finishLoad " + std::to_string(c.kept));
    EXPECT_EQ(renderer.scene.splatCount, c.kept);
    EXPECT_EQ(renderer.scene.cap, capped ? std::optional<SceneCap>(SceneCap{700, c.kept}) : std::nullopt);
    // The expected scene is decoded with the same limit and without the tree, since only the splat
    // records are compared here.
    const RADDecodedScene expected = decodeRADContainer(file, c.kept, false);
    const auto splats = FakeRendererServices::contents<Splat>(renderer.scene.splatBuf);
    ASSERT_EQ(splats.size(), static_cast<std::size_t>(c.kept));
    EXPECT_EQ(std::memcmp(splats.data(), expected.splats.data(), splats.size() * sizeof(Splat)), 0);
    EXPECT_EQ(renderer.scene.shDegree, 1);
    // Degree 1 has three coefficients for each of three colour channels, so 9 values a splat; the
    // SH must be cut to the same count as the splats.
    EXPECT_EQ(FakeRendererServices::contents<std::uint16_t>(renderer.scene.shCoefBuf).size(),
              static_cast<std::size_t>(c.kept) * 9);
    // The file's tree spans every splat: a cut scene builds its own.
    if (capped) {
      // The build runs on the load task, before finishLoad is drained, so it is the first call
      // recorded.
      EXPECT_EQ(renderer.calls.front(), "buildLodTreeGpu");
    } else {
      EXPECT_TRUE(renderer.scene.hasLodTree);
      // The one call is finishLoad, so the tree the scene has can only be the file's.
      EXPECT_EQ(renderer.calls.size(), 1u);
    }
  }
}

// 1,544 bytes is one short of a single splat, so the plan keeps 0 of 10. The notice is posted
// before the count is checked and is not taken back when the load then throws.
TEST_F(RADSceneLoad, NoRoomForOneSplatPostsTheNoticeThenFails) {
  renderer.paged = false;
  setPhysicalMemory(1544);
  serve(sceneFile(10, 0, false));
  EXPECT_TRUE(failsWithRAD([&] { loadRAD(renderer, "scene.rad", options); }, 1, "RAD: no points"));
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.notices, (std::vector<SceneCap>{{10, 0}}));
  EXPECT_EQ(source->reads.size(), 1u);  // the metadata only
  EXPECT_TRUE(renderer.calls.empty());
}

// A count of 0 is refused before the plan is made, so unlike the case above no notice is queued.
TEST_F(RADSceneLoad, AnEmptyFileFailsBeforeAnyChunkIsRead) {
  RADTestFile empty;
  empty.meta = {{"version", 1}, {"type", "gsplat"}, {"count", 0}};
  serve(assembleRADFile(empty));
  EXPECT_TRUE(failsWithRAD([&] { loadRAD(renderer, "scene.rad", options); }, 1, "RAD: no points"));
  EXPECT_EQ(source->reads.size(), 1u);
  EXPECT_TRUE(renderer.mainQueue.empty());
}

// Runs the combinations of LOD path, paging setting, file tree and build outcome. Calls are
// compared before the drain, so they list the tree builds alone.
TEST_F(RADSceneLoad, TheRoadAndTheTree) {
  struct Case {
    const char* what;
    bool lod, paged, fileTree, pagingAvailable, forceCpu, gpuBuilds;
    bool expectPagedSetUp;
    std::vector<std::string> calls;  // before finishLoad
    bool hasFileTree;
  };
  // The second row matters most: the hook is asked, declines, and the load must go on to read the
  // whole file with its own tree. The last row has both a tree and paging, yet uses neither
  // because the LOD path is off.
  const Case cases[] = {
      {"tree and paging: streamed", true, true, true, true, false, true, true, {}, false},
      {"paging not available: read whole", true, true, true, false, false, true, true, {}, true},
      {"paging off: read whole with the file's tree", true, false, true, true, false, true, false, {}, true},
      {"no tree in the file: never paged, GPU build", true, true, false, true, false, true, false,
       {"buildLodTreeGpu"}, false},
      {"GPU build fails: tiny build", true, false, false, true, false, false, false,
       {"buildLodTreeGpu", "buildTinyLodCpu 1.500000"}, false},
      {"CPU build forced", true, false, false, true, true, true, false, {"buildTinyLodCpu 1.500000"}, false},
      {"LOD path off: neither paged nor any tree", false, true, true, true, false, true, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renderer = FakeRendererServices{};
    renderer.enableLodRenderingPath = c.lod;
    renderer.paged = c.paged;
    renderer.forceCpuLodBuild = c.forceCpu;
    renderer.gpuLodBuildSucceeds = c.gpuBuilds;
    const Bytes file = sceneFile(300, 0, c.fileTree);
    serve(file);
    int setUps = 0;
    // The hook is installed for every row, so a count of 0 shows that loadRAD chose not to ask it.
    options.setupPagedRAD = [&](std::shared_ptr<RADChunkSource> s,
                                const RADMetadataRead& m) -> std::optional<LoadedScene> {
      ++setUps;
      EXPECT_EQ(s, source);
      EXPECT_EQ(m.meta.count, 300);
      if (!c.pagingAvailable) return std::nullopt;
      LoadedScene paged;
      // A count unlike the file's 300 tells from the finishLoad entry which of the two scenes was
      // posted.
      paged.splatCount = 65536;
      paged.hasLodTree = true;
      return paged;
    };
    loadRAD(renderer, "scene.rad", options);
    EXPECT_EQ(setUps, c.expectPagedSetUp ? 1 : 0);
    EXPECT_EQ(renderer.calls, c.calls);
    renderer.drainMainQueue();
    if (c.expectPagedSetUp && c.pagingAvailable) {
      EXPECT_EQ(renderer.calls.back(), "finishLoad 65536");
      EXPECT_TRUE(chunksRead(file).empty());  // streaming reads its own chunks
      continue;
    }
    EXPECT_EQ(renderer.calls.back(), "finishLoad 300");
    // A built tree would have left its own entry before finishLoad, so a tree with just one call
    // on record came from the file.
    EXPECT_EQ(renderer.scene.hasLodTree && renderer.calls.size() == 1, c.hasFileTree);
    if (!c.lod) {
      EXPECT_FALSE(renderer.scene.hasLodTree);
      EXPECT_EQ(renderer.scene.lodNodesBuf, nullptr);
      EXPECT_EQ(renderer.scene.lodCompactNodesPtr, nullptr);
    }
  }
}

// A device that makes the first `made` buffers and refuses the rest.
class RefusingRenderer : public FakeRendererServices {
 public:
  // Once buffersMade reaches made, the refusing flag is set, and nothing in this class clears it,
  // so every later request is refused too. With made at 0 the first request already fails.
  std::shared_ptr<GpuBuffer> makeBuffer(std::span<const std::byte> data) override {
    if (buffersMade >= made) refuseBuffers = true;
    return FakeRendererServices::makeBuffer(data);
  }
  int made = 0;
};

// loadRAD asks for the splat buffer first and the node buffer later, and these files have no SH in
// between. So made = 0 refuses the splats, which is fatal, and made = 1 refuses just the nodes,
// which is not.
TEST_F(RADSceneLoad, BufferFailures) {
  {
    SCOPED_TRACE("no splat buffer: the load fails and posts nothing");
    RefusingRenderer r;
    r.paged = false;
    serve(sceneFile(50, 0, true));
    EXPECT_TRUE(failsWithRAD([&] { loadRAD(r, "scene.rad", options); }, 3, "Failed to create RAD output buffer"));
    EXPECT_TRUE(r.mainQueue.empty());
  }
  {
    SCOPED_TRACE("no node buffer: a tree is built instead");
    RefusingRenderer r;
    r.made = 1;
    r.paged = false;
    serve(sceneFile(50, 0, true));
    loadRAD(r, "scene.rad", options);
    // The file has a tree and the scene is uncut, so the build can only come from the refused node
    // buffer.
    EXPECT_EQ(r.calls, std::vector<std::string>{"buildLodTreeGpu"});
    r.drainMainQueue();
    EXPECT_EQ(r.scene.splatCount, 50);
  }
}

TEST_F(RADSceneLoad, SourcesAndTheirErrors) {
  renderer.paged = false;
  Bytes file = sceneFile(300, 0, false);
  // Spoiling the very first byte makes the file no RAD at all, which is code 11.
  file[0] = 'X';
  serve(file);
  EXPECT_TRUE(failsWithRAD([&] { loadRAD(renderer, "scene.rad", options); }, 11));

  // A chunk past the file's end fails when it is reached, the file called cut short in the words
  // every reader of it gives.
  file = sceneFile(300, 0, false);
  // The 300 splats fill chunk 0 with 256 and leave 44 in chunk 1, so losing the last 8 bytes
  // damages chunk 1 alone.
  file.resize(file.size() - 8);
  serve(file);
  EXPECT_TRUE(failsWithRAD([&] { loadRAD(renderer, "scene.rad", options); }, 15,
                           "RAD: chunk out of range: the file is cut short: its header declares " +
                               std::to_string(file.size() + 8) + " bytes, the file holds " +
                               std::to_string(file.size())));
  // ... but a scene cut before that chunk never reads it.
  setPhysicalMemory(physicalMemoryFor(256));
  // The file is still the shortened one. With a cap of 256 the load needs chunk 0 only, and the
  // missing bytes go unnoticed.
  serve(file);
  loadRAD(renderer, "scene.rad", options);
  renderer.drainMainQueue();
  EXPECT_EQ(renderer.scene.splatCount, 256);

  // A path and a file URL open the same local file.
  const std::string fixture = std::string(NIMBREL_SOURCE_DIR) + "/testdata/rad/scene-sh0.rad";
  EXPECT_EQ(openRADSceneSource(fixture)->length(), 2336);
  EXPECT_EQ(openRADSceneSource("file://" + fixture)->length(), 2336);
  // The address has a scheme, so it is passed to openRADSource and refused there, not tried as a
  // local path.
  EXPECT_TRUE(failsWithRAD([] { openRADSceneSource("ftp://host/scene.rad"); }, 79, "RAD: unsupported URL scheme"));
  // A missing local file fails when the source is opened, before any read is asked for.
  EXPECT_THROW(openRADSceneSource("/no/such/scene.rad"), PlatformError);
}

// A splat with a value that is not finite is damage, but the scene loads: that splat's record is
// empty (it draws nothing), and the scene carries the count for the viewer's note.
TEST_F(RADSceneLoad, ASplatWithAValueThatIsNotFiniteIsLeftOutAndTheSceneLoads) {
  renderer.paged = false;
  RADTestSplats splats = makeTestSplats(700, 1, true, 5);
  // Centres are three floats a splat, so this is the second coordinate of splat 300, which lies in
  // the second chunk.
  splats.centers[3 * 300 + 1] = std::nanf("");
  const Bytes file = assembleRADFile(makeTestFile(splats, 256));
  serve(file);
  loadRAD(renderer, "scene.rad", options);
  renderer.drainMainQueue();
  // The count stays 700: the damaged splat keeps its place, so the indices of the others and the
  // file's tree still hold.
  EXPECT_EQ(renderer.calls, std::vector<std::string>{"finishLoad 700"});
  EXPECT_EQ(renderer.scene.nonFiniteSplats, 1);
  const auto records = FakeRendererServices::contents<Splat>(renderer.scene.splatBuf);
  ASSERT_EQ(records.size(), 700u);
  const Splat empty{};
  // Record 300 must equal a zeroed Splat byte for byte, while its neighbour 299 must not, which
  // shows that the blanking did not spread.
  EXPECT_EQ(std::memcmp(&records[300], &empty, sizeof(Splat)), 0);
  EXPECT_NE(std::memcmp(&records[299], &empty, sizeof(Splat)), 0);
}

// What the viewer's alert says for each way a RAD load fails: "The RAD file is damaged." for a
// file cut short, a range outside its container, a value no writer stores or header JSON that a
// writer would never have stored; "Format not
// supported." for a valid file of a variant the reader does not take, for no RAD at all, and for a
// read or an inflater that failed rather than the file.
TEST_F(RADSceneLoad, EachRADFailureIsToldAsDamageOnlyWhenTheFileIsDamaged) {
  renderer.paged = false;
  const RADTestSplats splats = makeTestSplats(40, 0, false, 2);
  // Each call starts from a new file of the same 40 splats in one chunk and edits it before
  // assembly, so one case cannot leak into another.
  const auto edited = [&](const std::function<void(RADTestFile&)>& edit) {
    RADTestFile f = makeTestFile(splats, 40);
    edit(f);
    return assembleRADFile(f);
  };
  // An unknown name throws, since a misspelt property would otherwise leave the file unedited and
  // the case testing nothing.
  const auto property = [](RADTestFile& f, const std::string& name) -> RADTestProperty& {
    for (RADTestProperty& p : f.chunks[0].properties) {
      if (p.property == name) return p;
    }
    throw std::logic_error("no " + name);
  };
  Bytes cut = edited([](RADTestFile&) {});
  cut.resize(cut.size() - 8);
  // This copy is both cut short and wrongly marked; the expected code 11 shows that the mark is
  // checked before the length.
  Bytes badMagic = cut;
  badMagic[0] = 'X';
  const base::testing::TemporaryFolder folder;
  const fs::path shrinking = folder.path() / "shrinking.rad";
  const Bytes whole = edited([](RADTestFile&) {});
  Bytes metadataSyntax = whole;
  metadataSyntax[8] = '[';  // the metadata's opening brace
  const std::string damaged = "The RAD file is damaged.", unsupported = "Format not supported.";
  const struct {
    const char* name;
    Bytes file;
    int code;
    // A reference to one of the two strings above, which must therefore outlive the table.
    const std::string& message;
    const char* domain = "RAD";
  } cases[] = {
      {"version 2", edited([](RADTestFile& f) { f.meta["version"] = 2; }), 13, unsupported},
      {"type in capitals", edited([](RADTestFile& f) { f.meta["type"] = "GSPLAT"; }), 14, unsupported},
      {"chunk version 2", edited([](RADTestFile& f) { f.chunks[0].header["version"] = 2; }), 18, unsupported},
      {"unknown encoding", edited([&](RADTestFile& f) { property(f, "rgb").encoding = "f64"; }), 35, unsupported},
      {"unknown orientation encoding", edited([&](RADTestFile& f) { property(f, "orientation").encoding = "quat"; }), 36,
       unsupported},
      {"no RAD at all", badMagic, 11, unsupported},
      {"the file read whole, its last chunk cut", cut, 15, damaged},
      {"metadata cut", Bytes(whole.begin(), whole.begin() + 20), 12, damaged},
      {"r8 without its range", edited([&](RADTestFile& f) { property(f, "alpha").min.reset(); }), 30, damaged},
      {"corrupt compressed block",
       edited([&](RADTestFile& f) { property(f, "center").stored = std::vector<std::uint8_t>(64, 0xff); }), 54, damaged},
      {"property past its payload", edited([&](RADTestFile& f) { property(f, "rgb").offset = 1 << 20; }), 21, damaged},
      {"every centre NaN",
       [&] {
         // The NaNs go into a copy, as later cases still use splats. One such centre is tolerated
         // and counted, but a file where every centre is NaN is refused with code 22.
         RADTestSplats nan = splats;
         std::fill(nan.centers.begin(), nan.centers.end(), std::nanf(""));
         return assembleRADFile(makeTestFile(nan, 40));
       }(),
       22, damaged},
      {"metadata JSON that does not parse", metadataSyntax, kJSONSyntax, damaged, "JSON"},
      {"count in words", edited([](RADTestFile& f) { f.meta["count"] = "four"; }), kJSONTypeMismatch, damaged, "JSON"},
      {"no type", edited([](RADTestFile& f) { f.meta.erase("type"); }), kJSONMissingKey, damaged, "JSON"},
      {"chunk header without its count", edited([](RADTestFile& f) { f.chunks[0].header.erase("count"); }),
       kJSONMissingKey, damaged, "JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.file);
    try {
      loadRAD(renderer, "scene.rad", options);
      ADD_FAILURE() << "loaded";
    } catch (const PlatformError& e) {
      // The domain is checked with the code, because failures in the header's JSON arrive as
      // "JSON" and not "RAD".
      EXPECT_TRUE(e.is(c.domain, c.code)) << e.domain() << " " << e.code() << " " << e.message();
      EXPECT_EQ(loadFailureText(false, e.domain(), e.code()).message, c.message);
    }
  }
  {
    // The file shrinks between the open and the read: a short read, not damage of the file.
    SCOPED_TRACE("short read");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the load opens it.
    std::ofstream(shrinking, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(whole.size()));
    RADLoadOptions shrinkingOptions = options;
    shrinkingOptions.openSource = [&](const std::string& path) {
      auto local = std::make_shared<LocalFileRADChunkSource>(path);
      // The file is cut after the source has opened it. The load then meets a read that comes back
      // short, code 74, where a file already short at opening gives code 15 and is called damaged.
      fs::resize_file(path, whole.size() - 8);
      return local;
    };
    try {
      loadRAD(renderer, shrinking.string(), shrinkingOptions);
      ADD_FAILURE() << "loaded";
    } catch (const PlatformError& e) {
      EXPECT_TRUE(e.is("RAD", 74)) << e.code() << " " << e.message();
      EXPECT_EQ(loadFailureText(false, e.domain(), e.code()).message, unsupported);
    }
  }
  // Failures no small file brings about: of the machine (the inflater not starting, memory), of a
  // remote source met for a local file, and ranges the loads check before they read.
  for (const int code : {1, 3, 51, 52, 70, 71, 72, 74, 75, 76, 77, 78, 79, 80}) {
    // These codes are looked up directly in loadFailureText, without a load, so only the choice of
    // message is checked.
    EXPECT_EQ(loadFailureText(false, "RAD", code).message, unsupported) << code;
  }
  for (const int code : {10, 16, 17, 19, 20, 23, 40, 50, 55, 56, 57, 60, 61, 62, 73, 81}) {
    EXPECT_EQ(loadFailureText(false, "RAD", code).message, damaged) << code;
  }
  // With true as the first argument, code 13 gives the link message, though with false the same
  // code reads as an unsupported format.
  EXPECT_EQ(loadFailureText(true, "RAD", 13).message, "Link Broken");
}

// The token is cancelled before the load starts. The metadata read goes through regardless, and
// the load stops before the first chunk, so one read is recorded and nothing is posted.
TEST_F(RADSceneLoad, ACancelledLoadStopsBetweenChunks) {
  renderer.paged = false;
  serve(sceneFile(700, 0, false));
  const tasks::CancelToken cancel;
  cancel.cancel();
  // options keeps a bare pointer to this local token, so the token must live until loadRAD
  // returns.
  options.cancel = &cancel;
  EXPECT_THROW(loadRAD(renderer, "scene.rad", options), tasks::CancellationError);
  EXPECT_EQ(source->reads.size(), 1u);
  EXPECT_TRUE(renderer.mainQueue.empty());
}

}  // namespace
}  // namespace nimbrel
