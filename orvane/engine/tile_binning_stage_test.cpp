/*
 * Checks that the direct, radix, bitonic and two host routes through runTileBinning give identical
 * lists, and pins the limits, errors and path choices around them. The expected lists come from
 * buildTilePairsOnHost, which makes the host's overlap test the reference for the kernels. Tests
 * pick a route with environment switches and with the caps of the engine behind
 * testing::binningEngine(). That engine is shared, so a test that changes a cap has to put it back
 * before the next one runs.
 */
#include "orvane/engine/tile_binning_stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "orvane/engine/kernel_bindings.h"
#include "orvane/engine/stage_support.h"
#include "orvane/engine/projection_test_support.h"
#include "orvane/engine/tile_overlap.h"
#include "platform/compute/transfer.h"

namespace orvane {
namespace {

using testing::ScopedSwitch;
using testing::StageHarness;

// A record as the projection would make it from a screen covariance and an opacity.
ProjectedSplatGpu makeRecord(float cx, float cy, float sxx, float sxy, float syy, float opacity) {
  ProjectedSplatGpu r{};
  const float det = sxx * syy - sxy * sxy;
  r.centre[0] = cx, r.centre[1] = cy;
  // The conic is the inverse of the covariance: variances 4 and 1 without correlation have
  // determinant 4 and give (0.25, 0, 1). The determinant must not be zero.
  r.conic[0] = syy / det, r.conic[1] = -sxy / det, r.conic[2] = sxx / det;
  r.opacity = opacity;
  // The falloff drops below 1/255 where the quadratic form exceeds log(255 * opacity). Clamping at
  // zero turns an opacity under 1/255, zero included, into an empty extent instead of the root of
  // a negative number.
  const float tau = std::max(std::log(255.0f * opacity), 0.0f);
  // Half the width and height of the ellipse at that level. For a variance of 4 and opacity 1, tau
  // is about 5.54 and the extent sqrt(2 * 5.54 * 4), about 6.7 pixels.
  r.extent[0] = std::sqrt(2 * tau * sxx), r.extent[1] = std::sqrt(2 * tau * syy);
  r.visible = 1;
  return r;
}

std::vector<ProjectedSplatGpu> randomRecords(std::uint32_t count, std::uint32_t width,
                                             std::uint32_t height, float minSigma, float maxSigma,
                                             std::uint32_t seed) {
  // A fixed seed repeats the same scene in each run. The number and order of the draws are part of
  // it: one more draw per record would change all that follow, and with them the figures other
  // tests rely on.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<ProjectedSplatGpu> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    const float sx = minSigma + (maxSigma - minSigma) * u(rng), sy = minSigma + (maxSigma - minSigma) * u(rng);
    // Correlation stays within 0.9 either way, so the determinant is at least 0.19 * sx² * sy² and
    // the covariance can be inverted.
    const float rho = 0.9f * (2 * u(rng) - 1);
    // Centres reach 12 pixels past each edge of the image, so some splats touch it only from
    // outside.
    const float cx = -12 + (width + 24) * u(rng), cy = -12 + (height + 24) * u(rng);
    records.push_back(makeRecord(cx, cy, sx * sx, rho * sx * sy, sy * sy, 0.005f + u(rng)));
    records.back().index = i;
  }
  return records;
}

// What every path must produce: per tile, the positions of the records the overlap test takes.
std::vector<std::vector<std::uint32_t>> expectedLists(const std::vector<ProjectedSplatGpu>& records,
                                                      std::uint32_t width, std::uint32_t height) {
  const std::uint32_t tilesX = (width + 15) / 16, tilesY = (height + 15) / 16;
  std::vector<std::vector<std::uint32_t>> lists(std::size_t(tilesX) * tilesY);
  // Pairs arrive record by record, so each list is already in ascending position order and needs
  // no sort. The limit is far above what these scenes produce.
  for (const TilePairGpu& pair : buildTilePairsOnHost(records, tilesX, tilesY, 1u << 30))
    lists[pair.tile].push_back(pair.position);
  return lists;
}

struct Scene {
  const char* label;
  std::uint32_t width, height;
  std::vector<ProjectedSplatGpu> records;
};

// SceneFiguresTheTableRelieson picks scenes 3 and 5 by index, so a new scene belongs at the end.
std::vector<Scene> scenes() {
  std::vector<Scene> out;
  out.push_back({"300 small splats, 64x48", 64, 48, randomRecords(300, 64, 48, 0.5f, 6, 1)});
  // 200 records need 8 key bits and 12 tiles need 4. Three passes are an odd number, so the sorted
  // pairs end in the scratch buffer, and this scene checks that the index step reads them from
  // there.
  out.push_back({"200 wide splats, 64x48 (3 radix passes, 2 blocks)", 64, 48,
                 randomRecords(200, 64, 48, 4, 24, 2)});
  out.push_back({"777 splats, 100x70", 100, 70, randomRecords(777, 100, 70, 0.5f, 10, 3)});
  // At most 65 * 192 = 12480 pairs, just above the capacity of 64 * 192 = 12288, so the pair
  // routes all fall back to the host rebuild.
  out.push_back({"65 splats over every tile of 250x190", 250, 190,
                 randomRecords(65, 250, 190, 400, 500, 4)});
  out.push_back({"one splat (1 radix pass)", 64, 48, {makeRecord(30, 20, 40, 5, 30, 0.7f)}});
  // The order matters: the tests name these records by position, 0 to 3.
  std::vector<ProjectedSplatGpu> edge = {
      makeRecord(NAN, 10, 4, 0, 4, 0.5f),          // non-finite centre: no tiles
      makeRecord(10, 10, 4, 0, 4, 0.5f),
      makeRecord(-30, 20, 4, 0, 4, 0.9f),          // entirely left of the image
      makeRecord(20, 20, 1, 0, 1, 0.0f),           // zero opacity: its centre tile only
      makeRecord(16, 32, 9, 2, 9, 0.8f),           // centre on tile corners
      makeRecord(39.5f, 39.5f, 1e-4f, 0, 1e-4f, 1.0f),
  };
  edge[1].extent[0] = INFINITY;                    // non-finite extent: no tiles
  out.push_back({"edge cases, 40x40", 40, 40, edge});
  return out;
}

// One route through the binning: the switches and the cap that force it, and the tileMode it
// should report when the scene fits its pair capacity.
struct Path {
  const char* label;
  const char* directLimit;  // ORVANE_DIRECT_TILE_LIST_LIMIT
  const char* sortGpu;      // ORVANE_TILE_PAIR_SORT_GPU
  const char* radix;        // ORVANE_TILE_PAIR_RADIX
  std::uint64_t capacityCap;
  const char* mode;
};

// A direct limit of 1 rules out the direct lists, since each scene has more than one slot; the
// single splat over 12 tiles already has 12. A capacity cap of 1 makes a second pair overflow and
// so forces the rebuild.
const Path kPaths[] = {
    {"direct", nullptr, nullptr, nullptr, 80000000, "direct"},
    {"radix", "1", nullptr, nullptr, 80000000, "gpu_radix_sort"},
    {"bitonic", "1", nullptr, "0", 80000000, "gpu_pair_sort"},
    {"host readback", "1", "0", nullptr, 80000000, "cpu_pair_readback_sort"},
    {"host rebuild", "1", nullptr, nullptr, 1, "cpu_pair_rebuild_sort"},
};

// Lowers the pair capacity for one loop turn. The destructor sets the fixed 80000000, not the
// value it found, so an inner scope would also end an outer one's cap.
struct CapScope {
  explicit CapScope(std::uint64_t cap) { testing::binningEngine().impl().maxTilePairCapacity = cap; }
  ~CapScope() { testing::binningEngine().impl().maxTilePairCapacity = 80000000; }
};

TEST(TileBinning, EveryPathGivesTheSameLists) {
  for (const Scene& scene : scenes()) {
    const auto expected = expectedLists(scene.records, scene.width, scene.height);
    std::size_t pairs = 0;
    for (const auto& list : expected) pairs += list.size();
    for (const Path& path : kPaths) {
      SCOPED_TRACE(std::string(scene.label) + " / " + path.label);
      ScopedSwitch direct("ORVANE_DIRECT_TILE_LIST_LIMIT", path.directLimit);
      ScopedSwitch sortGpu("ORVANE_TILE_PAIR_SORT_GPU", path.sortGpu);
      ScopedSwitch radix("ORVANE_TILE_PAIR_RADIX", path.radix);
      CapScope cap(path.capacityCap);
      StageHarness h(scene.width, scene.height);
      h.setRecords(scene.records);
      ASSERT_EQ(runTileBinning(*h.step), TileBinningOutcome::binned);
      // Only the 65-splat scene gets here with more pairs than this bound. The others have at most
      // 35 tiles, and a splat takes a tile once, so they stay below 128 pairs per splat.
      const bool overflowsAnyway = std::string(path.mode) != "direct" &&
                                   pairs > std::max<std::size_t>(128 * scene.records.size(), 1024);
      EXPECT_EQ(h.profiler.record().tileMode, overflowsAnyway ? "cpu_pair_rebuild_sort" : path.mode);
      EXPECT_EQ(h.readTileLists(), expected);
      // The direct route counts no pairs. On the others the GPU's count must equal the host's even
      // after an overflow, so the counter has to go on past the capacity.
      if (std::string(path.mode) != "direct") {
        EXPECT_EQ(h.profiler.record().emittedTilePairs, pairs);
        EXPECT_EQ(h.profiler.record().tilePairs, pairs);
      }
    }
  }
}

TEST(TileBinning, SceneFiguresTheTableRelieson) {
  // The lists are not trivially empty, the big-splat scene overflows its capacity a little, and
  // the zero-opacity splat keeps its centre tile.
  const auto all = scenes();
  const auto wide = expectedLists(all[3].records, 250, 190);
  std::size_t pairs = 0;
  for (const auto& list : wide) pairs += list.size();
  // 12288 is the scene's capacity, 64 pairs for each of its 192 tiles. Below it, the scene would
  // no longer test the overflow.
  EXPECT_GT(pairs, 12288u);
  EXPECT_LT(pairs, 12288u * 11 / 10);
  const auto edge = expectedLists(all[5].records, 40, 40);
  // The centre (20, 20) lies in column 1, row 1 of a grid three tiles wide, which is tile 4.
  EXPECT_THAT(edge[1 + 1 * 3], ::testing::Contains(3u));
  for (const auto& list : edge) {
    EXPECT_THAT(list, ::testing::Not(::testing::Contains(0u)));
    EXPECT_THAT(list, ::testing::Not(::testing::Contains(1u)));
    EXPECT_THAT(list, ::testing::Not(::testing::Contains(2u)));
  }
}

TEST(TileBinning, NoIntersectionEndsThePairPaths) {
  // In the image's box but too faint to reach any tile from outside.
  ProjectedSplatGpu faint = makeRecord(-5, 10, 1, 0, 1, 0.01f);
  // The box now runs from -11 to 1 and so reaches the first column. The tile test still refuses: 5
  // pixels at sigma 1 give 12.5, against a threshold of log(2.55), about 0.94.
  faint.extent[0] = 6;
  StageHarness h(64, 48);
  h.setRecords({faint});
  {
    ScopedSwitch direct("ORVANE_DIRECT_TILE_LIST_LIMIT", "1");
    EXPECT_EQ(runTileBinning(*h.step), TileBinningOutcome::noIntersections);
    EXPECT_EQ(h.profiler.record().emittedTilePairs, 0u);
  }
  StageHarness d(64, 48);
  d.setRecords({faint});
  // The same record on the direct route: 12 slots are under the limit, and without a pair count
  // the outcome is `binned` with empty lists.
  ASSERT_EQ(runTileBinning(*d.step), TileBinningOutcome::binned);
  for (const auto& list : d.readTileLists()) EXPECT_TRUE(list.empty());
}

TEST(TileBinning, DirectListsUpToTheSlotLimit) {
  ScopedSwitch direct("ORVANE_DIRECT_TILE_LIST_LIMIT", nullptr);
  const std::vector<ProjectedSplatGpu> records(1000, makeRecord(5, 5, 1, 0, 1, 0.5f));
  // 131 x 2 = 262 tiles: 262000 slots are within 262144; 263 x 1 tiles are not.
  for (auto [width, height, mode] : {std::tuple{2096u, 32u, "direct"}, std::tuple{4208u, 16u, "gpu_radix_sort"}}) {
    StageHarness h(width, height);
    h.setRecords(records);
    ASSERT_EQ(runTileBinning(*h.step), TileBinningOutcome::binned);
    EXPECT_EQ(h.profiler.record().tileMode, mode);
    // The box of these records runs from about 1.9 to 8.1 on both axes, so tile 0 takes all 1000
    // of them on either route.
    EXPECT_EQ(h.readTileLists()[0].size(), 1000u);
  }
}

TEST(TileBinning, HostRebuildRefusesTooManyPairs) {
  ScopedSwitch direct("ORVANE_DIRECT_TILE_LIST_LIMIT", "1");
  GpuContext::Impl& engine = testing::binningEngine().impl();
  // The two caps work in turn: the first makes the GPU list overflow and sends the step to the
  // host rebuild, the second makes the rebuild give up at pair 1001.
  engine.maxTilePairCapacity = engine.maxHostTilePairs = 1000;
  StageHarness h(250, 190);
  h.setRecords(randomRecords(65, 250, 190, 400, 500, 4));
  try {
    runTileBinning(*h.step);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Forward render generated too many tile intersections; reduce max resolution or "
                 "splat count");
  }
  // The engine outlives this test, so both caps must return to their usual value for the tests
  // that follow.
  engine.maxTilePairCapacity = engine.maxHostTilePairs = 80000000;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. That call sits in an #if
// of its own because a preprocessor without the feature could not parse it.
#define ORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_ADDRESS_SANITIZER 1
#endif
#endif

#ifndef ORVANE_ADDRESS_SANITIZER
// In a child process with `spare` bytes of address space beyond what it holds: the pairs' count,
// or the error, on standard error; exit status 0 for pairs, 1 for an error.
void buildPairsWithin(const std::vector<ProjectedSplatGpu>& records, std::uint32_t tiles, std::uint64_t spare) {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  // The first field of statm is the whole virtual size in pages, the same quantity RLIMIT_AS
  // bounds, so `spare` is what can still be mapped.
  const std::uint64_t held = pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
  const rlimit limit{held + spare, held + spare};
  // This lowers the hard limit as well, which an ordinary process cannot raise again, hence the
  // child process. Status 2 keeps a failed setup apart from the two results.
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  int status = 0;
  try {
    std::fprintf(stderr, "%zu pairs\n", buildTilePairsOnHost(records, tiles, tiles, UINT64_MAX).size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  // Leaves without running destructors or exit handlers under the tight limit. The message is
  // already out, since standard error is unbuffered.
  std::_Exit(status);
}
#endif

// Splats that each cover the whole picture of a long-focal camera: their pairs, within the pair
// limit, are more than the memory at hand, and the step says so in the trainer's words.
TEST(TileBinning, HostPairsBeyondTheMemoryAtHand) {
#ifdef ORVANE_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit an address-space limit";
#else
  // In this style the child starts the test program afresh instead of carrying on from a fork,
  // which is unreliable once other threads exist. The lines before each EXPECT_EXIT therefore run
  // in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::uint32_t tiles = 256;  // 4096 x 4096 pixels
  // With sigma 2000 even the corners, about 2896 pixels away, reach only 1.05 against a threshold
  // of 5.54, so each splat takes all 65536 tiles.
  const std::vector<ProjectedSplatGpu> records(2000, makeRecord(2048, 2048, 4e6f, 0, 4e6f, 1));
  ASSERT_EQ(overlappedTiles(records[0], tiles, tiles).size(), std::size_t(tiles) * tiles);
  // 131 million pairs, 1 GB: far beyond the 64 MB left to the child.
  EXPECT_EXIT(buildPairsWithin(records, tiles, std::uint64_t(64) << 20), ::testing::ExitedWithCode(1),
              "Not enough memory to hold the tile pairs of 2000 splats \\(more than [0-9]+ pairs, 8 bytes "
              "each\\); reduce max resolution or splat count");
  // The control case: two such splats make 2 * 65536 pairs, about 1 MB, and must succeed under the
  // same limit.
  EXPECT_EXIT(buildPairsWithin({records.begin(), records.begin() + 2}, tiles, std::uint64_t(64) << 20),
              ::testing::ExitedWithCode(0), "131072 pairs");
#endif
}

TEST(TileBinning, PairSortChoice) {
  struct Case {
    const char* label;
    std::uint32_t emitted, capacity;
    bool wrapped;
    std::uint32_t bV, bT;
    const char* sortGpu;
    const char* radix;
    PairSort expected;
  };
  // The rows sit on the edges of the rules: 8192 against 8193 pairs of capacity, 32 against 33 key
  // bits, and the GPU limit of 1048576 and one above. The bit counts are set independently of the
  // pair counts.
  const Case cases[] = {
      {"fits: radix", 5000, 8192, false, 16, 16, nullptr, nullptr, PairSort::gpuRadix},
      {"over capacity", 8193, 8192, false, 4, 4, nullptr, nullptr, PairSort::hostRebuild},
      {"wrapped counter", 10, 8192, true, 4, 4, nullptr, nullptr, PairSort::hostRebuild},
      {"switched off", 5000, 8192, false, 4, 4, "0", nullptr, PairSort::hostReadback},
      {"'00' is off too", 5000, 8192, false, 4, 4, "00", nullptr, PairSort::hostReadback},
      {"'no' is on", 5000, 8192, false, 4, 4, "no", nullptr, PairSort::gpuRadix},
      {"above the GPU limit", 1048577, 80000000, false, 4, 4, nullptr, nullptr, PairSort::hostReadback},
      {"at the GPU limit", 1048576, 80000000, false, 4, 4, nullptr, nullptr, PairSort::gpuRadix},
      {"33 key bits: bitonic", 5000, 8192, false, 17, 16, nullptr, nullptr, PairSort::gpuBitonic},
      {"33 key bits, padded over capacity", 5000, 6000, false, 17, 16, nullptr, nullptr, PairSort::hostReadback},
      {"radix off: bitonic", 5000, 8192, false, 4, 4, nullptr, "0", PairSort::gpuBitonic},
      {"radix set empty: on", 5000, 8192, false, 4, 4, nullptr, "", PairSort::gpuRadix},
  };
  for (const Case& c : cases) {
    ScopedSwitch sortGpu("ORVANE_TILE_PAIR_SORT_GPU", c.sortGpu);
    ScopedSwitch radix("ORVANE_TILE_PAIR_RADIX", c.radix);
    EXPECT_EQ(choosePairSort(c.emitted, c.capacity, c.wrapped, c.bV, c.bT), c.expected) << c.label;
  }
  EXPECT_EQ(keyBits(0), 0u);
  EXPECT_EQ(keyBits(1), 0u);
  EXPECT_EQ(keyBits(2), 1u);
  EXPECT_EQ(keyBits(65536), 16u);
  EXPECT_EQ(keyBits(65537), 17u);
}

// A record whose run carries the 32-bit counter past its top raises the flag and writes nothing:
// its indices are not the pairs' real places.
TEST(TileBinning, EmissionFlagsAWrappedCounter) {
  StageHarness h(128, 64);  // 8 x 4 tiles
  h.setRecords({makeRecord(64, 32, 4000, 0, 4000, 0.9f)});
  GpuContext::Impl& engine = h.step->engine;
  const compute::Context& c = engine.context();
  // Twice the 32 pairs the record emits, so the capacity check alone would not hold the writes
  // back.
  h.step->uniforms.tilePairCapacity = 64;
  writeStepUniforms(engine, h.step->uniforms);
  ensureBuffer(c, engine.tilePairBuffer, 8 * 64);
  // A known pattern in each word, so that a single stray write shows up below.
  compute::fillU32(c, engine.tilePairBuffer.buffer, 0xABCDu);
  // The run starts 16 short of the top: its second half would get the indices 0 to 15, which lie
  // within the capacity and would overwrite good pairs.
  const std::uint32_t start[2] = {0xFFFFFFF0u, 0};
  uploadBuffer(c, engine.tilePairCounterBuffer, start, 8);
  // Launched directly because runTileBinning resets the counter to zero first.
  launch1D(c, bindEmitTileIntersections(engine), 1);
  std::uint32_t counter[2];
  compute::readBytes(c, engine.tilePairCounterBuffer.buffer, counter, 8);
  EXPECT_EQ(counter[0], 16u);  // 0xFFFFFFF0 + 32 tiles, modulo 2^32
  EXPECT_EQ(counter[1], 1u);
  std::vector<std::uint32_t> words(128);
  compute::readBuffer(c, engine.tilePairBuffer.buffer, words);
  for (std::uint32_t w : words) ASSERT_EQ(w, 0xABCDu);
}

TEST(TileOverlap, LogFollowsTheLibraryLog) {
  for (float x : {1e-30f, 0.01f, 0.5f, 0.70710677f, 0.7071068f, 1.0f, 1.5f, 2.55f, 254.99f, 255.0f, 3e38f}) {
    // The tolerance is relative for large logarithms and absolute near 1, where the logarithm
    // itself goes to zero.
    EXPECT_NEAR(overlapLog(x), std::log(x), 2e-7f * std::max(1.0f, std::fabs(std::log(x)))) << x;
  }
  EXPECT_EQ(overlapLog(1.0f), 0.0f);
  EXPECT_EQ(overlapLog(0.0f), -INFINITY);
  EXPECT_TRUE(std::isnan(overlapLog(-1.0f)));
  EXPECT_TRUE(std::isnan(overlapLog(NAN)));
  EXPECT_EQ(overlapLog(INFINITY), INFINITY);
}

}  // namespace
}  // namespace orvane
